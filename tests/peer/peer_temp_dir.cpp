/*
 * Makes a uniquely named scratch folder and keeps its path in path_, which the file helpers put
 * before each name; the destructor hands the same path to remove_tree. An empty path_ means that
 * no folder was made, and then nothing is removed. File errors are not reported by the writing and
 * removing calls.
 */
#include "peer_temp_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qor_peer {

TempDir::TempDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable copy that ends in NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        path_ = buf.data();
}

TempDir::~TempDir() {
    // Only the presence of the variable counts, so even an empty value keeps the folder.
    if (!path_.empty() && getenv("QOR_KEEP_SCRATCH") == nullptr)
        remove_tree(path_);
}

void TempDir::write_file(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string TempDir::read_file(const std::string& name) const {
    return file_text(file(name));
}

bool TempDir::exists(const std::string& name) const {
    return access(file(name).c_str(), F_OK) == 0;
}

std::vector<std::string> TempDir::list(const std::string& sub) const {
    std::vector<std::string> names;
    // A folder that cannot be opened gives the same empty list as one without entries.
    DIR* dir = opendir(sub.empty() ? path_.c_str() : file(sub).c_str());
    if (dir == nullptr)
        return names;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string file_text(const std::string& path, const std::string& missing) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return missing;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void remove_tree(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir != nullptr) {
        while (dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            std::string child = path + "/" + e->d_name;
            struct stat st;
            // lstat looks at the link itself, so a link to a folder goes to unlink and its target
            // stays whole.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(child);
            else
                unlink(child.c_str());
        }
        closedir(dir);
    }
    // rmdir takes only empty folders, so it comes last; an entry that could not be removed keeps
    // its parents in place too.
    rmdir(path.c_str());
}

}  // namespace qor_peer
