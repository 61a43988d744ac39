// nrv-bugreport's steps: the report folder, the gathering steps, the tool runs and the cabinet. Every
// program it starts is resolved once to an absolute path in a trusted folder (its own, the suite's,
// the system's) and started by that path; nothing is found in, or run from, the current directory.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "nrvtools/release.h"
#include "win32/windows.h"

namespace bugreport {

using wstring = std::u16string;
using file_list = std::vector<wstring>;

constexpr WCHAR cab_template_name[] = u"cab_directive.ddf";
constexpr WCHAR cab_directive_name[] = u"cab_directive_dyn.ddf";
constexpr WCHAR agent_output_stem[] = u"nrv-agent_-o_CON";
constexpr WCHAR syslog_tool[] = u"nrv-win-syslog";
constexpr WCHAR syslog_all_arguments[] = u"-a";
constexpr WCHAR syslog_legacy_tool[] = u"nrv-win-syslog-legacy";
constexpr WCHAR syslog_file[] = u"nrv-syslog.txt";
constexpr WCHAR syslog_all_file[] = u"nrv-syslog-all.txt";
constexpr WCHAR cab_maker[] = u"makecab";
constexpr WCHAR cab_output_file[] = u"cab_output.txt";
constexpr WCHAR sysinfo_file[] = u"sysinfo.txt";
constexpr WCHAR sysinfo_program[] = u"\\Common Files\\Microsoft Shared\\MSInfo\\msinfo32";
constexpr WCHAR cab_extension[] = u".cab";
constexpr WCHAR registry_script_name[] = u"nrv-win-dump-reg.cmd";
constexpr WCHAR suite_folder_variable[] = u"%COMMONPROGRAMW6432%";
constexpr WCHAR suite_folder_below[] = u"\\HXL Utils";
constexpr size_t path_size = 260;

// The run's state: the report folder, the files recorded so far, and the private temporary folder that
// holds the generated script and directive file (empty until first needed).
struct Collector {
    bool agent = true;
    wstring folder;
    std::string template_folder;  // narrow; empty or ending in a backslash
    file_list files;
    wstring private_folder;  // ending in a backslash
};

void print_usage(FILE* stream, const char* program);

std::string find_cab_template_folder();
bool make_output_folder(wstring* folder);
// The program's absolute path in a trusted folder: its own and the system's, then the suite folder.
bool search_utility_path(const wstring& name, wstring* folder, wstring* full_path);
bool tool_exists(const wstring& name, wstring* full_path);
// Started: true, with the child's exit code. The output file is created anew and gets both streams.
bool run_redirected(const wstring& command_line, const wstring& output_file, const WCHAR* current_directory,
                    DWORD* exit_code);
bool run_and_wait(const wstring& command_line);
bool run_tool(Collector* c, const wstring& tool, const wstring& arguments, bool optional);

void gather_event_logs(Collector* c);
void gather_system_info(Collector* c);
void gather_installer_logs(Collector* c);
void list_devices(std::vector<unsigned>* devices);

bool make_private_folder(Collector* c);
void remove_private_folder(Collector* c);
bool write_registry_script(Collector* c, wstring* script);
void delete_registry_script(const wstring& script);

bool make_cab(Collector* c);
bool write_cab_directive(Collector* c, const std::string& template_path, wstring* directive);

// Text helpers: the low 8 bits of each 16-bit character, and ASCII widened.
std::string narrowed(const wstring& text);
wstring widened(const std::string& text);
// A command line's program part: the absolute path in quotation marks.
wstring quoted(const wstring& path);

}  // namespace bugreport
