// makecab: `makecab [/D var=value]... /F directive-file`. Reads the directive file (.Set, .Option
// Explicit, ';' comments, %var% substitution, file lines "source [stored name]"), and writes one
// cabinet of the files it lists into the destination folder. Exit 0, or 1 with a message.
#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cabinet.h"
#include "program_support.h"

namespace {

using nrvprog::equal_folded;

// Turns a directive file into one cabinet in a single pass over its lines, followed by a build
// step. Command-line definitions are stored first, then each line is substituted and either
// changes a setting or adds a source to the list. Only after the last line are the settings judged
// and the sources read, so the final value of a variable rules the whole cabinet. The entries go
// to build_cabinet, and its result is written in one call. A problem found on the way ends the run
// through failure, whose return value is the exit code.
constexpr const char* known_variables[] = {"CabinetNameTemplate", "DestinationDir", "DiskDirectoryTemplate",
                                           "MaxDiskSize", "Compress", "CompressionType"};

// Both maps use the same lower-case keys. The second marks the names that a .Set line may not
// change.
struct Settings {
    std::map<std::string, std::string> values;  // by the variable's lower-case name
    std::map<std::string, bool> from_command_line;
};

int failure(const std::string& message) {
    printf("ERROR: %s\n", message.c_str());
    return 1;
}

// Matches without regard to case and hands back the lower-case key under which Settings stores the
// variable.
bool known(const std::string& name, std::string* canonical) {
    for (const char* k : known_variables)
        if (equal_folded(k, name)) {
            *canonical = nrvprog::lower(k);
            return true;
        }
    return false;
}

// The fallback serves only a variable that was not set at all; one set to an empty value yields
// the empty string.
std::string get(const Settings& s, const char* name, const char* fallback = "") {
    auto it = s.values.find(nrvprog::lower(name));
    return it == s.values.end() ? fallback : it->second;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Removes one enclosing pair. The size test keeps a lone quote from counting as both ends.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// %name% replaced by the variable's value; "%%" is one '%'. False for an unknown variable.
bool substitute(const Settings& s, const std::string& line, std::string* out, std::string* why) {
    out->clear();
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '%') {
            out->push_back(line[i]);
            continue;
        }
        // A '%' pairs with the next one on the line. For "%%" that is the very next character,
        // which leaves an empty name and puts out one '%': "100%%" becomes "100%".
        const size_t end = line.find('%', i + 1);
        if (end == std::string::npos) {
            *why = "unmatched '%' in: " + line;
            return false;
        }
        const std::string name = line.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out->push_back('%');
        } else {
            auto it = s.values.find(nrvprog::lower(name));
            if (it == s.values.end()) {
                *why = "undefined variable " + name;
                return false;
            }
            *out += it->second;
        }
        // Moves to the closing '%'; the loop's own step then passes it. The inserted value is not
        // scanned again, so a '%' inside it stays as it is.
        i = end;
    }
    return true;
}

bool set_variable(Settings* s, const std::string& assignment, bool command_line, std::string* why) {
    // The split is at the first '=', so a value may contain more of them.
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) {
        *why = "expected var=value: " + assignment;
        return false;
    }
    std::string name;
    if (!known(trim(assignment.substr(0, eq)), &name)) {
        *why = "unsupported variable " + trim(assignment.substr(0, eq));
        return false;
    }
    // What the command line defines stands against the directive file.
    if (!command_line && s->from_command_line[name]) return true;
    // Trimming comes before unquoting, so blanks inside the quotes survive while those around them
    // go.
    s->values[name] = unquote(trim(assignment.substr(eq + 1)));
    s->from_command_line[name] = s->from_command_line[name] || command_line;
    return true;
}

// The tokens of a file line: a quoted one may hold blanks.
std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string t;
        if (line[i] == '"') {
            const size_t end = line.find('"', i + 1);
            // An unclosed quote takes the rest of the line. A pair with nothing inside still
            // yields an empty token.
            t = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? line.size() : end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') t.push_back(line[i++]);
        }
        out.push_back(t);
    }
    return out;
}

std::string base_name(const std::string& path) {
    // The colon counts as a separator, so "C:a.txt" gives "a.txt".
    const size_t slash = path.find_last_of("\\/:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Files are stamped with the time the cabinet is made, in UTC.
void stamp(time_t when, makecab::CabinetEntry* entry) {
    // The date packs years since 1980, month and day; the time packs hour, minute and two-second
    // steps. 5 March 2024, 13:30:10 gives (44 << 9) | (3 << 5) | 5 = 0x5865 and (13 << 11) | (30
    // << 5) | 5 = 0x6BC5.
    struct tm t;
    gmtime_r(&when, &t);
    entry->dos_date = static_cast<uint16_t>(((t.tm_year + 1900 - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    entry->dos_time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    // The defaults are stored directly, without the command-line mark, so both /D and .Set can
    // replace them.
    settings.values["compress"] = "on";
    settings.values["compressiontype"] = "MSZIP";
    settings.values["maxdisksize"] = "0";
    std::string directive_file;
    std::string why;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that stands last without its argument fails this test and ends in the usage
        // message. Of several /D for the same variable, the last holds.
        if ((equal_folded(a, "/D") || equal_folded(a, "-D")) && i + 1 < argc) {
            if (!set_variable(&settings, argv[++i], true, &why)) return failure(why);
        } else if ((equal_folded(a, "/F") || equal_folded(a, "-F")) && i + 1 < argc) {
            directive_file = argv[++i];
        } else {
            return failure("usage: makecab [/D var=value]... /F directive_file (unexpected '" + a + "')");
        }
    }
    if (directive_file.empty()) return failure("no directive file given (/F)");

    std::string text;
    DWORD error = 0;
    if (!nrvprog::read_whole_file(directive_file, &text, &error))
        return failure("cannot read the directive file " + directive_file + " (error " + std::to_string(error) + ")");
    struct Source {
        std::string path, stored;
    };
    std::vector<Source> sources;
    size_t line_number = 0;
    for (size_t start = 0; start < text.size();) {
        // A last line without a line end runs to the end of the text; start then passes the size
        // and the loop stops. The trim also takes the '\r' of CR LF files.
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string raw = trim(text.substr(start, end - start));
        start = end + 1;
        ++line_number;
        // Skipped after counting, so the numbers in messages match the file, and before
        // substitution, so a stray '%' in a comment does no harm.
        if (raw.empty() || raw[0] == ';') continue;
        std::string line;
        // Substitution sees the settings as they are at this line, so a .Set affects only the
        // lines below it.
        if (!substitute(settings, raw, &line, &why))
            return failure(directive_file + "(" + std::to_string(line_number) + "): " + why);
        // The line may have become empty through substitution. Index 0 then reads the terminator,
        // and the line is refused further down for having no tokens.
        if (line[0] == '.') {
            const std::string directive = nrvprog::lower(line.substr(0, line.find_first_of(" \t")));
            // Lower-casing keeps the length, so the size of the directive also marks where its
            // argument begins in the original line.
            const std::string rest = trim(line.substr(directive.size()));
            if (directive == ".set") {
                if (!set_variable(&settings, rest, false, &why))
                    return failure(directive_file + "(" + std::to_string(line_number) + "): " + why);
            } else if (directive == ".option" && equal_folded(rest, "explicit")) {
                continue;
            } else {
                return failure(directive_file + "(" + std::to_string(line_number) + "): unsupported directive " + line);
            }
            continue;
        }
        const std::vector<std::string> t = tokens(line);
        if (t.empty() || t.size() > 2)
            return failure(directive_file + "(" + std::to_string(line_number) + "): bad file line " + line);
        // An empty stored name means none was given; the base name of the source replaces it
        // later.
        sources.push_back({t[0], t.size() == 2 ? t[1] : ""});
    }

    if (get(settings, "MaxDiskSize") != "0") return failure("only MaxDiskSize=0 (one cabinet) is supported");
    makecab::Compression compression = makecab::Compression::mszip;
    const std::string compress = get(settings, "Compress"), type = get(settings, "CompressionType");
    // Compress decides first. When it is off, CompressionType is not looked at, so an unsupported
    // type there raises no error.
    if (equal_folded(compress, "off") || equal_folded(compress, "0") || equal_folded(compress, "no")) {
        compression = makecab::Compression::none;
    } else if (!(equal_folded(compress, "on") || equal_folded(compress, "1") || equal_folded(compress, "yes"))) {
        return failure("Compress must be on or off, not " + compress);
    } else if (equal_folded(type, "none")) {
        compression = makecab::Compression::none;
    } else if (!equal_folded(type, "MSZIP")) {
        return failure("unsupported CompressionType " + type);
    }
    const std::string name = get(settings, "CabinetNameTemplate");
    if (name.empty() || name.find_first_of("*\\/") != std::string::npos)
        return failure("CabinetNameTemplate must name one cabinet file");
    // The destination serves twice: as the folder part of the stored names and as the output
    // folder when DiskDirectoryTemplate is not set.
    const std::string destination = get(settings, "DestinationDir");
    const std::string disk_folder = get(settings, "DiskDirectoryTemplate", destination.c_str());

    std::vector<makecab::CabinetEntry> entries;
    uint64_t total = 0;
    // Taken once, so all entries carry the same stamp.
    const time_t now = time(nullptr);
    for (const Source& s : sources) {
        makecab::CabinetEntry e;
        if (!nrvprog::read_whole_file(s.path, &e.data, &error))
            return failure("cannot read " + s.path + " (error " + std::to_string(error) + "): no cabinet made");
        const std::string stored = s.stored.empty() ? base_name(s.path) : s.stored;
        // With DestinationDir "amd64", the source "x\a.sys" is stored as "amd64\a.sys".
        e.stored_name = destination.empty() ? stored : destination + "\\" + stored;
        stamp(now, &e);
        total += e.data.size();
        entries.push_back(std::move(e));
    }
    std::string cabinet;
    if (!makecab::build_cabinet(entries, compression, &cabinet, &why)) return failure(why);
    const std::string target = disk_folder.empty() ? name : disk_folder + "\\" + name;
    if (!nrvprog::write_whole_file(target, cabinet, &error))
        return failure("cannot write " + target + " (error " + std::to_string(error) + ")");
    printf("Cabinet Maker\n");
    printf("%zu files, %llu bytes -> %s: %zu bytes\n", entries.size(), static_cast<unsigned long long>(total),
           target.c_str(), cabinet.size());
    return 0;
}
