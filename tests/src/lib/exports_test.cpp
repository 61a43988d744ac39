// The management library's export surface: the two accessors of every exported catalogue row, its six
// setters, the core exports and the UUID helpers are answered by libhxl itself, and nothing else is: no
// class, no internal function and none of the support library's routines.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "elf_symbols.h"

namespace {

std::set<std::string> expected_exports() {
    std::set<std::string> names = {
        "hxl_init", "hxl_fini", "hxl_is_driver_loaded", "hxl_set_error", "hxl_set_errorf",
        "hxl_register_error_messages", "hxl_open", "hxl_close", "hxl_is_handle_open", "hxl_destroy",
        "hxl_clear_cache", "hxl_persistent_paths", "hxl_qrn_create_by_name", "hxl_qrn_create_by_index",
        "hxl_qrn_create_by_vsu", "hxl_qrn_create_by_copy", "hxl_qrn_iterate", "hxl_qrn_get_raw_handle",
        "hxl_qrn_set_gather_os_storage_fields", "hxl_compare_qrn", "hxl_op_start", "hxl_op_is_running",
        "hxl_op_get_progress_percent", "hxl_op_wait_for_result", "nrv_uuid_unparse", "nrv_uuid_parse",
        "nrv_uuid_generate", "nrv_uuid_copy", "nrv_uuid_str_copy", "nrv_uuid_str_compare"};
#define HXL_SETTER_GET(name)
#define HXL_SETTER_SET(name) names.insert("hxl_set_" #name);
#define HXL_PAIR(id, name, type, internal, shape, setter, card_group, vsu_group, disk_group) \
    names.insert("hxl_has_" #name);                                                          \
    names.insert("hxl_" #name);                                                              \
    HXL_SETTER_##setter(name)
#define HXL_ROW(id, name, type, internal)
#include "hxl/catalogue.def"
#undef HXL_PAIR
#undef HXL_ROW
    return names;
}

std::string read_image(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LibraryExports, EveryExportIsAnsweredByTheLibraryItself) {
    void* handle = dlopen(NRV_HXL_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const std::set<std::string> names = expected_exports();
    EXPECT_EQ(names.size(), 2u * 274 + 6 + 30);
    for (const std::string& name : names) EXPECT_TRUE(exported_by(handle, NRV_HXL_LIB, name.c_str())) << name;
    dlclose(handle);
}

TEST(LibraryExports, NothingElseLeaves) {
    const std::string image = read_image(NRV_HXL_LIB);
    const std::set<std::string> names = expected_exports();
    size_t exported = 0;
    for (const ElfSymbol& sym : defined_symbols(image, SHT_DYNSYM)) {
        if (!sym.global) continue;
        ++exported;
        EXPECT_TRUE(names.count(sym.name)) << sym.name << " (" << demangle(sym.name.c_str()) << ")";
    }
    EXPECT_EQ(exported, names.size());
    // The classes are there inside, so the check above had something to keep in.
    bool saw_class = false;
    for (const ElfSymbol& sym : defined_symbols(image, SHT_SYMTAB))
        saw_class = saw_class || demangle(sym.name.c_str()).rfind("hxl::qrn_handle::", 0) == 0;
    EXPECT_TRUE(saw_class);
}

}  // namespace
