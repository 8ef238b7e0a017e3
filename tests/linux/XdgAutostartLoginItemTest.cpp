/*
 * Registers and unregisters a login item in throwaway folders and checks what is left on disk,
 * along with the error texts for folders and paths that cannot be used. The written command is
 * judged by reading it back: programOf() takes the file through execLine(), unescapeString() and
 * splitExec() in that order, so a path has to survive both layers of escaping. nastyPaths()
 * supplies the same awkward paths to this reader and to desktop-file-validate. Tests that touch
 * the disk make their own TemporaryFolder, so no entry leaks from one test or table row into the
 * next.
 */
#include "XdgAutostartLoginItem.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace calmora {
namespace {

namespace fs = std::filesystem;

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "calmora-autostart-XXXXXX").string();
        // mkdtemp overwrites the X's in the string's own buffer, so the folder's name is read from
        // pattern afterwards. If it fails, m_path stays empty.
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        // Adds rights on the top folder only, not below it. That is enough for the read-only case:
        // its folder is an empty child, and deleting an empty child needs write permission in the
        // parent alone. Errors go into `ignored` because a destructor must not throw.
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A set, so comparisons do not depend on the order in which the file system lists the names.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // With the error argument a missing folder, or a path that is a file, gives an empty set
    // instead of an exception. Tests rely on this when the folder may not exist.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The Exec value of a desktop entry, read back independently of the writer: the key-file string escapes
// first, then the Exec quoting and field codes. None for anything the rules do not allow.
std::optional<std::string> execLine(const std::string& file) {
    std::istringstream lines(file);
    std::string line;
    while (std::getline(lines, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so a key
        // that merely ends in "Exec=" is not taken. The first match wins, and its value is
        // returned with all escapes still in it.
        if (line.rfind("Exec=", 0) == 0) {
            return line.substr(5);
        }
    }
    return std::nullopt;
}

// Undoes the outer layer. A dollar sign in a path is `\$` inside Exec quotes and therefore `\\$`
// in the file; this step turns it back into `\$`, and splitExec() then yields `$`. A writer that
// forgot the outer layer would leave `\$` in the file, which ends in the default branch as none.
std::optional<std::string> unescapeString(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Moves on to the character after the backslash; a backslash that ends the value has
        // nothing to escape.
        if (++i == value.size()) {
            return std::nullopt;
        }
        switch (value[i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

// Undoes the inner layer and splits at spaces outside quotes. For the path part `\$x` the
// unescaped command holds `\\\$x`: the first pair gives the backslash, the second the dollar sign.
// A quoted empty argument is kept as an empty string, while runs of spaces add nothing.
std::optional<std::vector<std::string>> splitExec(const std::string& command) {
    // Characters that may appear only inside quotes. The percent sign is not among them, as it is
    // handled the same way with and without quotes.
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < command.size()) {
        if (command[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        const bool quoted = command[i] == '"';
        if (quoted) {
            ++i;
        }
        // The loop has no end condition of its own because running out of input means two things:
        // an error inside quotes, the normal end of an argument outside them.
        for (;; ++i) {
            if (i == command.size()) {
                if (quoted) {
                    return std::nullopt; // unterminated quote
                }
                break;
            }
            const char c = command[i];
            if (quoted && c == '"') {
                // Steps over the closing quote, or the outer loop would take it for the start of
                // another argument.
                ++i;
                break;
            }
            if (!quoted && c == ' ') {
                break;
            }
            if (c == '%') {
                if (i + 1 == command.size() || command[i + 1] != '%') {
                    return std::nullopt; // a field code would be expanded
                }
                argument += '%';
                // Skips the second percent sign, so `100%%` becomes `100%`.
                ++i;
            } else if (quoted && c == '\\') {
                // Inside quotes a backslash may stand only before a double quote, backtick, dollar
                // sign or another backslash.
                if (i + 1 == command.size() ||
                    std::string("\"`$\\").find(command[i + 1]) == std::string::npos) {
                    return std::nullopt;
                }
                argument += command[++i];
            } else if (quoted && (c == '`' || c == '$')) {
                return std::nullopt; // must be escaped inside quotes
            } else if (!quoted && reserved.find(c) != std::string::npos) {
                return std::nullopt; // must be quoted
            } else {
                argument += c;
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// None as soon as one stage fails, so comparing the result with an argument list also fails for a
// file without an Exec line or with a malformed one.
std::optional<std::vector<std::string>> programOf(const fs::path& desktopFile) {
    const std::optional<std::string> exec = execLine(readFile(desktopFile));
    if (!exec) {
        return std::nullopt;
    }
    const std::optional<std::string> unescaped = unescapeString(*exec);
    return unescaped ? splitExec(*unescaped) : std::nullopt;
}

struct PathRow {
    const char* name;
    std::string path;
};

const std::vector<PathRow>& nastyPaths() {
    // Each row aims at one way to get the escaping wrong. The path with a literal `\s\n` would
    // come back with a space and a line break if the key-file layer were left out, and `%%` in a
    // path must be written as four percent signs to be read back as two.
    static const std::vector<PathRow> rows{
        {"plain", "/usr/bin/calmora"},
        {"spaces", "/opt/My Apps/Calmora Leveller/calmora"},
        {"leading and trailing spaces", "/opt/ lead/trail /calmora "},
        {"double quotes", "/opt/\"quoted\"/calmora"},
        {"single quote", "/home/o'brien/calmora"},
        {"backticks", "/opt/`id`/calmora"},
        {"dollar", "/opt/$HOME/${PATH}/calmora"},
        {"percent", "/opt/100%/calmora"},
        {"field code", "/opt/%f %U %%/calmora"},
        {"backslash", "/opt/back\\slash/calmora\\"},
        {"backslash before dollar", "/opt/\\$x/calmora"},
        {"backslash before s", "/opt/\\s\\n/calmora"},
        {"shell characters", "/opt/a;b&c|d<e>f*g?h#i(j)k~l/calmora"},
        {"tab", "/opt/tab\there/calmora"},
        {"non-ASCII", "/home/j\u00FCrgen/\u30AB\u30EB\u30E2\u30E9/calmora"},
        {"equals and brackets", "/opt/[Desktop Entry]/x=y/calmora"},
    };
    return rows;
}

// The program in the background: at login it starts in the tray, not with its window.
TEST(XdgAutostartLoginItem, WritesAnEntryThatStartsExactlyTheProgramInTheBackground) {
    for (const PathRow& row : nastyPaths()) {
        SCOPED_TRACE(row.name);
        TemporaryFolder home;
        const fs::path folder = home.path() / "config" / "autostart"; // neither exists yet
        XdgAutostartLoginItem item(folder, row.path);
        // None means success; a failure returns its message. The rest of the row needs the file,
        // hence the assertion that ends the test.
        ASSERT_EQ(item.setRegistered(true), std::nullopt);
        EXPECT_TRUE(item.isRegistered());

        const fs::path file = folder / "org.calmora.Calmora.desktop";
        // Comparing the whole listing also shows that no helper file stays beside the entry.
        EXPECT_EQ(entries(folder), std::set<std::string>{"org.calmora.Calmora.desktop"});
        const std::string text = readFile(file);
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
        // The leading line break makes sure the key starts its own line.
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
        EXPECT_EQ(programOf(file), (std::vector<std::string>{row.path, "--background"}));
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(info.st_mode & 0777, 0644u);
    }
}

TEST(XdgAutostartLoginItem, WritesAnEntryTheValidatorAccepts) {
    // A missing tool fails the test instead of skipping it, so the check cannot silently drop out
    // of a run.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0) {
        FAIL() << "desktop-file-validate is missing (Debian package desktop-file-utils; scripts/deps test)";
    }
    for (const PathRow& row : nastyPaths()) {
        SCOPED_TRACE(row.name);
        TemporaryFolder home;
        XdgAutostartLoginItem item(home.path(), row.path);
        ASSERT_EQ(item.setRegistered(true), std::nullopt);
        // The awkward path is inside the file and never reaches the shell; the command names only
        // the temporary file. Standard error is merged in because popen passes on standard output
        // alone.
        const std::string command =
            "desktop-file-validate '" + (home.path() / "org.calmora.Calmora.desktop").string() + "' 2>&1";
        std::string output;
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[512];
        // Reads to the end before pclose, so the tool cannot block on a full pipe.
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        const int status = ::pclose(pipe);
        // pclose returns a wait status, and the exit code in it is meaningful only if the process
        // exited normally.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        // The validator can print warnings and hints and still exit with 0, so its output must be
        // empty as well.
        EXPECT_EQ(output, "") << "warnings or hints";
    }
}

TEST(XdgAutostartLoginItem, ReplacesAnEarlierEntry) {
    TemporaryFolder home;
    ASSERT_EQ(XdgAutostartLoginItem(home.path(), "/old/calmora").setRegistered(true), std::nullopt);
    ASSERT_EQ(XdgAutostartLoginItem(home.path(), "/new/calmora").setRegistered(true), std::nullopt);
    EXPECT_EQ(programOf(home.path() / "org.calmora.Calmora.desktop"),
              (std::vector<std::string>{"/new/calmora", "--background"}));
    EXPECT_EQ(entries(home.path()).size(), 1u);
}

TEST(XdgAutostartLoginItem, UnregisteringRemovesTheEntryAndAnAbsentOneIsFine) {
    TemporaryFolder home;
    XdgAutostartLoginItem item(home.path() / "autostart", "/usr/bin/calmora");
    EXPECT_EQ(item.setRegistered(false), std::nullopt) << "never registered, folder missing";
    ASSERT_EQ(item.setRegistered(true), std::nullopt);
    EXPECT_EQ(item.setRegistered(false), std::nullopt);
    EXPECT_FALSE(item.isRegistered());
    // Holds whether or not the empty folder itself remains, since entries() gives an empty set for
    // both.
    EXPECT_TRUE(entries(home.path() / "autostart").empty());
    EXPECT_EQ(item.setRegistered(false), std::nullopt);
}

TEST(XdgAutostartLoginItem, FailuresAreDescribedAndLeaveNoTemporaryFile) {
    struct Row {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*prepare)(const fs::path& folder);
        const char* expected;
        bool needsUnprivileged;
    };
    const Row rows[] = {
        {"folder is a file", [](const fs::path& folder) { std::ofstream(folder) << "x"; },
         "Could not write the login item: Not a directory", false},
        {"entry is a folder",
         [](const fs::path& folder) {
             fs::create_directories(folder / "org.calmora.Calmora.desktop" / "inside");
         },
         "Could not write the login item: Is a directory", false},
        {"folder is read-only",
         [](const fs::path& folder) {
             fs::create_directories(folder);
             // Replaces the permissions rather than adding to them. Read permission has to stay,
             // or entries() could not list the folder for the comparison.
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         },
         "Could not write the login item: Permission denied", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsUnprivileged && ::geteuid() == 0) {
            continue; // root writes into read-only folders
        }
        TemporaryFolder home;
        const fs::path folder = home.path() / "autostart";
        row.prepare(folder);
        // Taken after prepare(), because the starting point differs: nothing for the file and the
        // read-only folder, one name where a folder occupies the entry's place. An equal listing
        // afterwards means no temporary file was left.
        const std::set<std::string> before = entries(folder);
        XdgAutostartLoginItem item(folder, "/usr/bin/calmora");
        EXPECT_EQ(item.setRegistered(true), row.expected);
        EXPECT_EQ(entries(folder), before);
        // Also holds when a folder has the entry's name, so the mere existence of that name does
        // not count as registered.
        EXPECT_FALSE(item.isRegistered());
    }
}

TEST(XdgAutostartLoginItem, RefusesWhatCannotBeWritten) {
    TemporaryFolder home;
    EXPECT_EQ(XdgAutostartLoginItem(std::nullopt, "/usr/bin/calmora").setRegistered(true),
              "Could not write the login item: neither XDG_CONFIG_HOME nor HOME names a folder.");
    // Without a folder there can be no entry to remove, so unregistering succeeds where
    // registering fails.
    EXPECT_EQ(XdgAutostartLoginItem(std::nullopt, "/usr/bin/calmora").setRegistered(false), std::nullopt);
    // The byte FF occurs in no valid UTF-8 text, and an empty path names no program. Both are
    // refused before anything is created, which the empty listing at the end confirms.
    for (const std::string& path : {std::string("/opt/\xFF/calmora"), std::string()}) {
        XdgAutostartLoginItem item(home.path(), path);
        EXPECT_EQ(item.setRegistered(true),
                  "Could not write the login item: the application's path cannot be written in it.");
    }
    EXPECT_TRUE(entries(home.path()).empty());
}

TEST(XdgAutostartLoginItem, RemovalFailureIsDescribed) {
    TemporaryFolder home;
    // The inner folder keeps the occupied name from being an empty directory that a general remove
    // call could delete.
    fs::create_directories(home.path() / "org.calmora.Calmora.desktop" / "inside");
    XdgAutostartLoginItem item(home.path(), "/usr/bin/calmora");
    EXPECT_EQ(item.setRegistered(false), "Could not remove the login item: Is a directory");
}

// Both values are passed in, with a null pointer for an unset variable, so the environment stays
// untouched. An empty or relative config home is ignored in favour of `.config` under the home
// folder, and a relative home gives no folder at all.
TEST(XdgAutostartLoginItem, DefaultFolderFollowsTheBaseDirectoryRules) {
    struct Row {
        const char* name;
        const char* xdgConfigHome;
        const char* home;
        std::optional<fs::path> expected;
    };
    const Row rows[] = {
        {"config home set", "/cfg", "/home/u", fs::path("/cfg/autostart")},
        {"config home empty", "", "/home/u", fs::path("/home/u/.config/autostart")},
        {"config home relative", "cfg", "/home/u", fs::path("/home/u/.config/autostart")},
        {"config home unset", nullptr, "/home/u", fs::path("/home/u/.config/autostart")},
        {"nothing usable", nullptr, "relative", std::nullopt},
        {"nothing set", nullptr, nullptr, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(XdgAutostartLoginItem::defaultFolder(row.xdgConfigHome, row.home), row.expected);
    }
}

} // namespace
} // namespace calmora
