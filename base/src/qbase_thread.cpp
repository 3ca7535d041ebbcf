#include "qbase_thread.h"

#include <pthread.h>

#include <cstring>
#include <cxxabi.h>

#include "qbase_error.h"
#include "qbase_exception.h"
#include "qbase_log.h"

namespace QOR {
namespace Base {

namespace {

// Marks a thread as ended when its entry function is left by any road, forced cancellation included:
// the mark is the last access of the thread to its object.
class EndedMark {
  public:
    EndedMark(std::atomic<int>* state, int ended) : state_(state), ended_(ended) {}
    ~EndedMark() { state_->store(ended_, std::memory_order_release); }

  private:
    std::atomic<int>* state_;
    int ended_;
};

unsigned long long handle_value(os_thread_t thread) {
    return static_cast<unsigned long long>(thread);
}

thread_local Thread* current_thread = nullptr;

}  // namespace

Thread* Thread::current() {
    return current_thread;
}

Thread::Thread()
    : user_data_(nullptr),
      auto_delete_(false),
      os_thread_(0),
      exit_thread_(false),
      prev_(nullptr),
      next_(nullptr),
      state_(STATE_IDLE),
      joined_(false) {
    name_[0] = '\0';
}

Thread::~Thread() {}

bool Thread::InitInstance() {
    exit_thread_.store(false, std::memory_order_relaxed);
    return true;
}

void Thread::ExitInstance(int /*exit_code*/) {
    exit_thread_.store(true, std::memory_order_relaxed);
}

int Thread::Execute() {
    return 0;
}

bool Thread::Create(int stack_size) {
    if (!InitInstance()) {
        return false;
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    size_t bytes = stack_size == 0 ? DEFAULT_STACK_SIZE : static_cast<size_t>(stack_size) * 1024;
    if (stack_size < 0 || pthread_attr_setstacksize(&attr, bytes) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    state_.store(STATE_RUNNING, std::memory_order_release);
    joined_.store(false);
    os_thread_t started = os_thread_create_attr(&attr, &Thread::_thd_proc, this);
    pthread_attr_destroy(&attr);
    base_write_log(LEVEL_INFO, __FILE__, __LINE__, 0, "Created thread: %llu.", handle_value(started));
    if (started == 0) {
        os_thread_.store(0, std::memory_order_release);
        state_.store(STATE_IDLE, std::memory_order_release);
        set_last_error(__FILE__, __LINE__, 2, nullptr);
        ExitInstance(-1);
        return false;
    }
    // Last access to the object: once the handle is stored, an ended auto_delete thread may be reaped.
    os_thread_.store(started, std::memory_order_release);
    return true;
}

void Thread::Join() {
    os_thread_t handle = os_thread_.load(std::memory_order_acquire);
    if (handle != 0 && !joined_.exchange(true)) {
        os_thread_join(handle, nullptr);
    }
}

void Thread::set_name(const char* name) {
    if (name == nullptr) {
        return;
    }
    size_t len = strnlen(name, NAME_SIZE);
    if (len < NAME_SIZE) {
        memcpy(name_, name, len + 1);
    }
}

// Sanitizers stay out of this frame: the forced-unwinding exception has no C++ object behind it (its catch
// clause binds a reference to null by the runtime's own idiom), and the address sanitizer's stack clean-up
// before the rethrow trips over the redzones of the frames that the cancellation has just unwound.
__attribute__((no_sanitize("null", "address"))) void* Thread::_thd_proc(void* arg) {
    Thread* thread = static_cast<Thread*>(arg);
    current_thread = thread;
    EndedMark mark(&thread->state_, STATE_ENDED);
    // The creator stores the handle only after the platform call returns, so the new thread names itself.
    unsigned long long self = handle_value(static_cast<os_thread_t>(pthread_self()));
    if (thread->name_[0] != '\0') {
        // The system's name of a thread (ps, top, /proc/<pid>/task/*/comm) holds 15 characters.
        char shown[16];
        size_t len = strnlen(thread->name_, sizeof(shown) - 1);
        memcpy(shown, thread->name_, len);
        shown[len] = '\0';
        pthread_setname_np(pthread_self(), shown);
    }
    base_write_log(LEVEL_INFO, __FILE__, __LINE__, 0, "Creating thread: %llu.", self);
    int exit_code;
    try {
        exit_code = thread->Execute();
    } catch (abi::__forced_unwind&) {
        // Forced cancellation unwinds the stack with this exception; swallowing it would abort the
        // process, and the thread is to end at once, without exit line or ExitInstance.
        throw;
    } catch (Exception&) {
        exit_code = -2;
    } catch (...) {
        exit_code = -3;
    }
    base_write_log(LEVEL_INFO, __FILE__, __LINE__, 0, "Exit thread: %llu. Exit code: %d.", self, exit_code);
    thread->ExitInstance(exit_code);
    return nullptr;
}

}  // namespace Base
}  // namespace QOR
