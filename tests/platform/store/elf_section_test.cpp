// Reading a named section of an ELF64 file: found, absent, not an ELF file, missing, cut short.
#include "nrvstore/elf_section.h"

#include <cerrno>

#include "message_module.h"
#include "store_root.h"

// Runs read_elf_section over a table of small files, each written under the store root just before
// it is read, and compares both the return code and the text found.
class ElfSectionTest : public StoreRoot {};

TEST_F(ElfSectionTest, EachFileAnswersItsSectionOrWhyNot) {
    const std::string image = elf_image({{".nrv_msgtbl", "table bytes"}, {".nrv_manifest", "{}"}});
    const struct {
        std::string name;
        std::string bytes;  // empty: no file
        std::string section;
        int rc;
        std::string found;
    } cases[] = {
        {"driver.sys", image, ".nrv_manifest", 0, "{}"},
        {"driver.sys", image, ".nrv_msgtbl", 0, "table bytes"},
        {"driver.sys", image, ".nrv_other", -ENODATA, ""},
        {"text.txt", std::string(100, 't'), ".nrv_msgtbl", -ENOEXEC, ""},
        {"short.sys", image.substr(0, image.size() - 8), ".nrv_msgtbl", -EIO, ""},
        {"missing.sys", "", ".nrv_msgtbl", -ENOENT, ""},
    };
    for (const auto& c : cases) {
        const std::string path = root() + "/" + c.name;
        // The row without bytes writes nothing, which leaves its path absent and gives the -ENOENT
        // case.
        if (!c.bytes.empty()) {
            ASSERT_TRUE(write_binary_file(path, c.bytes));
        }
        // Fresh for each row, so the error rows also check that a failed read leaves no bytes in
        // it.
        std::string out;
        EXPECT_EQ(nrvstore::read_elf_section(path, c.section, &out), c.rc) << c.name << " " << c.section;
        EXPECT_EQ(out, c.found) << c.name << " " << c.section;
    }
}
