// Temporary folders for tests, fuzz targets and benchmarks. One owner; any thread.
#ifndef QOR_TESTS_PEER_PEER_TEMP_DIR_H_
#define QOR_TESTS_PEER_PEER_TEMP_DIR_H_

#include <string>
#include <vector>

namespace qor_peer {

// A fresh, empty folder below $TMPDIR (or /tmp), named <prefix>XXXXXX, removed with everything in it by
// the destructor unless QOR_KEEP_SCRATCH is set in the environment. path() is empty when it could not be
// made.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "qor_");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write_file(const std::string& name, const std::string& content) const;
    std::string read_file(const std::string& name) const;  // empty when missing
    bool exists(const std::string& name) const;
    std::vector<std::string> list(const std::string& sub = "") const;  // entry names, sorted

  private:
    std::string path_;
};

// The bytes of the file at `path`, or `missing` when it cannot be opened.
std::string file_text(const std::string& path, const std::string& missing = "");

// Removes a folder and everything below it (symbolic links are removed, not followed).
void remove_tree(const std::string& path);

}  // namespace qor_peer

#endif  // QOR_TESTS_PEER_PEER_TEMP_DIR_H_
