// Writing and reading the card's files in the flash folder.
#include "image_format.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace nrvcard::image {

bool write_file(const std::string& folder, const std::string& name, const std::vector<uint8_t>& bytes,
                std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = folder + "/" + name;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // A full disk may only show when the buffer is written out at close.
        f.close();
        if (!f) {
            *error = "cannot write flash file " + tmp;
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        *error = "cannot replace flash file " + path + ": " + ec.message();
        return false;
    }
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>* bytes, bool* exists, std::string* error) {
    std::error_code ec;
    *exists = std::filesystem::exists(path, ec);
    if (!*exists) return true;
    if (!std::filesystem::is_regular_file(path, ec)) {
        *error = "not a regular file";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot be opened";
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        *error = "cannot be read";
        return false;
    }
    return true;
}

}  // namespace nrvcard::image
