// Replay driver for builds without libFuzzer: feeds every file named on the command line, and every
// regular file of every folder named there (in name order), to the fuzz target once. A crash or a sanitizer
// report ends the process, so the ordinary test suite catches a regression of any committed input.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool run_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so that reads past its end are caught by AddressSanitizer.
    uint8_t* copy = new uint8_t[bytes.empty() ? 1 : bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        // Absolute paths: a target may change the working folder.
        char* real = realpath(argv[i], nullptr);
        std::string arg = real != nullptr ? real : argv[i];
        free(real);
        if (!is_dir(arg)) {
            files.push_back(arg);
            continue;
        }
        std::vector<std::string> names;
        if (DIR* dir = opendir(arg.c_str())) {
            while (dirent* e = readdir(dir)) {
                std::string path = arg + "/" + e->d_name;
                if (e->d_name[0] != '.' && !is_dir(path))
                    names.push_back(path);
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        files.insert(files.end(), names.begin(), names.end());
    }
    if (files.empty()) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    int failed = 0;
    for (const std::string& path : files) {
        if (!run_file(path))
            ++failed;
    }
    printf("replayed %zu inputs, %d unreadable\n", files.size(), failed);
    return failed == 0 ? 0 : 1;
}
