// The batch interpreter: `cmd SCRIPT [ARGS]` runs the subset of batch script the collector generates:
// "@echo off" first, set, call :label, goto, goto:eof, labels, if [not] exist, del, type, echo and
// echo., %0-%9 and %VAR%, and external commands started as CreateProcessW starts them. Any other line
// is named on the error stream and ends the run with exit 1.
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "program_support.h"
#include "win32/synchapi.h"

namespace {

using nrvprog::equal_folded;
using nrvprog::lower;

// Counts the script's own frame too, so at most 63 calls can be nested inside it.
constexpr size_t max_call_depth = 64;

// One level of the call stack. The bottom frame belongs to the script itself and the others are
// pushed by call; return_line is the index of the line to resume at when goto:eof pops the frame.
struct Frame {
    size_t return_line;
    std::vector<std::string> args;  // %0 to %9
};

// The whole state of a run. Lines and labels are filled before the first command and stay
// unchanged after that, so line indexes remain valid; only variables and frames change while
// commands run.
struct Script {
    std::vector<std::string> lines;
    std::map<std::string, size_t> labels;  // lower-case name -> line index
    std::map<std::string, std::string> variables;
    std::vector<Frame> frames;
};

// Standard output is flushed first, so text echoed earlier appears ahead of the error when both
// streams go to the same place. Commands discard the returned 1 and answer Next::fail, which main
// turns into the exit code.
int refuse(const std::string& line, const std::string& why) {
    fflush(stdout);
    fprintf(stderr, "cmd: %s: %s\n", why.c_str(), line.c_str());
    return 1;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The line's first word (up to a blank, or up to ':' or '.' for goto:eof and echo.) and the rest.
void split_word(const std::string& line, std::string* word, std::string* rest) {
    size_t end = line.find_first_of(" \t");
    const std::string head = lower(line.substr(0, end));
    // Cuts after the four letters, so "goto:eof" gives "goto" and ":eof", and "echo.hi" gives
    // "echo" and ".hi".
    if (head.rfind("goto:", 0) == 0) end = 4;
    if (head.rfind("echo.", 0) == 0) end = 4;
    *word = lower(line.substr(0, end));
    *rest = end == std::string::npos ? "" : line.substr(end);
    // Drops a single blank only, so further indentation after echo is printed.
    if (!rest->empty() && (rest->front() == ' ' || rest->front() == '\t')) rest->erase(0, 1);
}

// Script variables ignore case and hide the environment, even when set to an empty value. The
// environment is asked with the name exactly as written.
std::string variable(const Script& s, const std::string& name) {
    auto it = s.variables.find(lower(name));
    if (it != s.variables.end()) return it->second;
    const char* value = getenv(name.c_str());
    return value != nullptr ? value : "";
}

// %0-%9 from the current frame, %NAME% from the variables (unset: empty), %% a single '%'.
std::string expand(const Script& s, const std::string& line) {
    // One pass from left to right whose results are not scanned again, so a '%' inside a value
    // stays literal. With A set to 1, "x%A%y%%" becomes "x1y%".
    std::string out;
    const std::vector<std::string>& args = s.frames.back().args;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '%' || i + 1 >= line.size()) {
            out.push_back(line[i]);
            continue;
        }
        const char next = line[i + 1];
        if (next == '%') {
            out.push_back('%');
            ++i;
        } else if (next >= '0' && next <= '9') {
            const size_t n = static_cast<size_t>(next - '0');
            // An argument that was not given expands to nothing.
            if (n < args.size()) out += args[n];
            ++i;
        } else {
            const size_t end = line.find('%', i + 1);
            // Without a closing '%' the sign is ordinary text, and scanning goes on with the
            // character after it.
            if (end == std::string::npos) {
                out.push_back('%');
                continue;
            }
            out += variable(s, line.substr(i + 1, end - i - 1));
            i = end;
        }
    }
    return out;
}

// The word at *pos (a quoted part may hold blanks); *pos moves past it.
std::string next_word(const std::string& text, size_t* pos) {
    size_t i = *pos;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string w;
    bool quoted = false;
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
        // Quotes switch the mode but stay in the word; callers that need a file name remove them
        // with unquote.
        if (text[i] == '"') quoted = !quoted;
        w.push_back(text[i++]);
    }
    *pos = i;
    return w;
}

std::string unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (size_t pos = 0;;) {
        std::string w = next_word(text, &pos);
        // An empty word can only mean the end of the text, because a quoted empty argument still
        // holds its two quote characters. No element of the result is therefore empty.
        if (w.empty()) return out;
        out.push_back(w);
    }
}

// Folders count as existing too, since they also have attributes.
bool file_exists(const std::string& name) {
    const std::u16string w = nrvprog::wide(unquote(name));
    return GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void echo_line(const std::string& text) { printf("%s\r\n", text.c_str()); }

// The file's text: UTF-16 with a byte-order mark is shown as UTF-8, anything else as it stands.
bool type_file(const std::string& name) {
    std::string data;
    DWORD error = 0;
    if (!nrvprog::read_whole_file(unquote(name), &data, &error)) return false;
    if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE) {
        std::u16string wide;
        // Pairs are low byte first, so 41 00 becomes U+0041. The loop starts after the mark and
        // leaves out an odd last byte.
        for (size_t i = 2; i + 1 < data.size(); i += 2)
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                                 static_cast<unsigned char>(data[i + 1]) << 8));
        data = nrvprog::narrow(wide);
    }
    fwrite(data.data(), 1, data.size(), stdout);
    return true;
}

// An external command, started as CreateProcessW starts any program (never from the current directory),
// sharing this interpreter's standard handles. False when it could not be started.
bool run_external(const std::string& command_line) {
    // Buffered output must leave before the child writes to the same streams, or the child's text
    // would come out ahead of earlier echo lines.
    fflush(stdout);
    fflush(stderr);
    // CreateProcessW takes a writable command line, hence a local copy rather than a constant
    // string.
    std::u16string line = nrvprog::wide(command_line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    // The child's exit code is not read, so a program that starts but fails does not stop the
    // script.
    return true;
}

// What the main loop does after a command: go_on moves to the next line, jumped keeps the index
// the command has already stored, end finishes with exit 0 and fail with exit 1.
enum class Next { go_on, jumped, end, fail };

Next run_command(Script* s, size_t* at, const std::string& raw, const std::string& command);

// Accepts the label with or without its colon, in any case. It sets *at only when it answers
// jumped.
Next goto_label(Script* s, size_t* at, const std::string& raw, std::string label) {
    label = lower(trim(label));
    if (!label.empty() && label[0] == ':') label.erase(0, 1);
    if (label == "eof") {
        // In the bottom frame there is no caller to return to, so eof ends the script.
        if (s->frames.size() == 1) return Next::end;
        *at = s->frames.back().return_line;
        s->frames.pop_back();
        return Next::jumped;
    }
    auto it = s->labels.find(label);
    if (it == s->labels.end()) return refuse(raw, "no such label"), Next::fail;
    *at = it->second + 1;
    return Next::jumped;
}

// Takes a command that is already expanded, while raw is the line as written and serves only for
// error messages. Words that are not built in fall through to an external program.
Next run_command(Script* s, size_t* at, const std::string& raw, const std::string& command) {
    std::string word, rest;
    split_word(command, &word, &rest);
    if (word == "echo") {
        if (command.size() > 4 && command[4] == '.') echo_line(command.substr(5));
        else if (equal_folded(trim(rest), "off") || equal_folded(trim(rest), "on")) return Next::go_on;
        else echo_line(rest);
        return Next::go_on;
    }
    if (word == "set") {
        const size_t eq = rest.find('=');
        if (eq == std::string::npos || eq == 0) return refuse(raw, "expected set NAME=VALUE"), Next::fail;
        // Splits at the first '=', so "set A=1=2" stores "1=2".
        s->variables[lower(rest.substr(0, eq))] = rest.substr(eq + 1);
        return Next::go_on;
    }
    if (word == "goto") return goto_label(s, at, raw, rest);
    if (word == "call") {
        const std::vector<std::string> w = words(rest);
        if (w.empty() || w[0][0] != ':') return refuse(raw, "only call :label is supported"), Next::fail;
        if (s->frames.size() >= max_call_depth) return refuse(raw, "calls nested too deeply"), Next::fail;
        // Must be taken before goto_label overwrites *at with the target.
        const size_t return_line = *at + 1;
        const Next n = goto_label(s, at, raw, w[0]);
        if (n != Next::jumped) return n;
        // The frame is pushed only after the label was found. The words include the label, so %0
        // is ":label" and %1 the first argument.
        s->frames.push_back({return_line, w});
        return Next::jumped;
    }
    if (word == "if") {
        size_t pos = 0;
        std::string w = next_word(rest, &pos);
        const bool negate = equal_folded(w, "not");
        if (negate) w = next_word(rest, &pos);
        const std::string file = equal_folded(w, "exist") ? next_word(rest, &pos) : std::string();
        const std::string then = trim(rest.substr(pos));
        if (file.empty() || then.empty())
            return refuse(raw, "only if [not] exist FILE command is supported"), Next::fail;
        // Runs the command when exactly one of "exists" and "not" holds. It was expanded with the
        // whole line, so it is not expanded again, and it may itself be another if.
        if (file_exists(file) != negate) return run_command(s, at, raw, then);
        return Next::go_on;
    }
    if (word == "del") {
        const std::vector<std::string> w = words(rest);
        if (w.size() != 1) return refuse(raw, "expected del FILE"), Next::fail;
        const std::u16string name = nrvprog::wide(unquote(w[0]));
        // A failed delete is only reported and the script continues; type treats a file it cannot
        // read the same way.
        if (!DeleteFileW(name.c_str())) {
            fflush(stdout);
            fprintf(stderr, "Could Not Find %s\n", unquote(w[0]).c_str());
        }
        return Next::go_on;
    }
    if (word == "type") {
        const std::vector<std::string> w = words(rest);
        if (w.size() != 1) return refuse(raw, "expected type FILE"), Next::fail;
        if (!type_file(w[0])) {
            fflush(stdout);
            fprintf(stderr, "The system cannot find the file specified: %s\n", unquote(w[0]).c_str());
        }
        return Next::go_on;
    }
    if (!run_external(command)) return refuse(raw, "not a command this interpreter runs"), Next::fail;
    return Next::go_on;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: cmd SCRIPT [ARGUMENTS]\n");
        return 1;
    }
    std::string text;
    DWORD error = 0;
    if (!nrvprog::read_whole_file(argv[1], &text, &error)) {
        fprintf(stderr, "cmd: cannot read %s (error %u)\n", argv[1], error);
        return 1;
    }
    Script s;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        s.lines.push_back(line);
        start = end + 1;
    }
    if (s.lines.empty() || !equal_folded(trim(s.lines[0]), "@echo off")) {
        fprintf(stderr, "cmd: %s must begin with @echo off\n", argv[1]);
        return 1;
    }
    // Labels are collected before anything runs, so goto can jump forwards. Of duplicate labels
    // the first wins, because emplace does not replace.
    for (size_t i = 0; i < s.lines.size(); ++i) {
        const std::string t = trim(s.lines[i]);
        if (t.size() > 1 && t[0] == ':') s.labels.emplace(lower(trim(t.substr(1))), i);
    }
    // This return line is never used, as eof in the bottom frame ends the run.
    s.frames.push_back({0, {}});
    // The script path becomes %0, and at most nine arguments follow it.
    for (int i = 1; i < argc && i <= 10; ++i) s.frames.back().args.push_back(argv[i]);
    for (size_t at = 1; at < s.lines.size();) {
        std::string line = trim(s.lines[at]);
        if (line.empty() || line[0] == ':') {
            ++at;
            continue;
        }
        if (line[0] == '@') line = trim(line.substr(1));
        // Expansion happens each time a line is reached, so a line repeated through goto sees the
        // current variables and the current frame's arguments.
        const Next n = run_command(&s, &at, s.lines[at], expand(s, line));
        if (n == Next::fail) return 1;
        if (n == Next::end) break;
        if (n == Next::go_on) ++at;
    }
    fflush(stdout);
    return 0;
}
