// scripts/module-graph keeps what only os/ may spell (the system's headers,
// calls and names other than the few it lists, reads of the process
// environment, the fixed system paths) out of the rest of the product, keeps
// every include inside the layer table, holds the DEPS lists to the
// includes, and keeps an error's top-level message out of new errors and log
// lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin {
namespace {

namespace fs = std::filesystem;

// Runs the script on small source trees written to temporary folders and compares the places it
// reports on stderr with the places the trees themselves mark. Both sides become sets of relative
// path and line number, so a missed report and an extra one fail alike; separate searches then pin
// the wording of chosen reports. Each of these tests writes its whole tree first, since the script
// and the scan for marks both read it from disk. The last test runs the script with no arguments
// and expects silence.
const fs::path kScript = fs::path(RAVLIN_SOURCE_DIR) / "scripts/module-graph";

// Runs the script to its end and hands back its exit status and output. If it cannot be run at
// all, the test is marked failed and an empty Output is returned, so the caller's checks still
// execute without reading a missing result.
process::Output module_graph(std::vector<std::string> args) {
  auto ran = process::run(process::Command(kScript.string(), std::move(args)));
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful run.
  EXPECT_TRUE(ran) << ran.error().full_message();
  return ran ? *ran : process::Output{};
}

using Places = std::set<std::pair<std::string, int>>;

// The lines of the tree's files that carry "// refused".
Places marked(const fs::path& root) {
  // A set, so a line counts once however many names on it are refused.
  Places out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::istringstream lines(testing::read_file(entry.path()));
    std::string line;
    // Counts from 1 and includes blank lines, to agree with the line numbers in the script's
    // reports.
    for (int number = 1; std::getline(lines, line); ++number)
      if (line.find("// refused") != std::string::npos) out.emplace(fs::relative(entry.path(), root).string(), number);
  }
  return out;
}

// Reads the places back out of the script's output. "src/app/a.cpp:11: `pipe2` is ..." becomes
// {"src/app/a.cpp", 11}; a line that does not begin with a path, a number and a colon is passed
// over, and two reports about one line fold into one entry.
Places reported(const std::string& text) {
  Places out;
  // Static, so the pattern is compiled once. The path part takes no spaces, which holds for the
  // relative paths of these trees.
  static const std::regex place(R"(^(\S+):(\d+): )");
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line))
    if (std::regex_search(line, m, place)) out.emplace(m[1].str(), std::stoi(m[2].str()));
  return out;
}

// Writes the same kinds of spelling into modules with different rights and expects reports only
// where they are marked. The unmarked lines matter as much as the marked ones: each is something
// the script has to let through.
TEST(PlatformRules, OnlyTheOsModuleSpellsWhatDiffersBetweenTheSystems) {
  testing::TempDir tree("ravlin-rules");
  for (const char* module : {"os", "e2e_runtime", "platform"})
    tree.write(std::string("src/") + module + "/CMakeLists.txt", "ravlin_module(SOURCES x.cpp)\n");
  // The DEPS lists here and below match the includes written later, including those that are
  // refused, so the DEPS rule adds no reports of its own to the comparison.
  tree.write("src/utils/CMakeLists.txt", "ravlin_module(SOURCES x.cpp DEPS ravlin_os)\n");
  tree.write("src/env/CMakeLists.txt", "ravlin_module(SOURCES x.cpp DEPS ravlin_os ravlin_e2e_runtime)\n");
  tree.write("src/app/CMakeLists.txt", "ravlin_module(SOURCES x.cpp DEPS ravlin_os ravlin_e2e_runtime ravlin_env)\n");
  // app and env share the top layer, so app's include of env/variables.hpp is in order.
  tree.write("scripts/module-layers", "bottom: os\nmiddle: utils e2e_runtime platform\ntop: env app\n");
  // The product's real header is copied in, while the other headers are empty files that only have
  // to exist; a report checked below names its kNixStore constant.
  tree.write("src/os/paths.hpp", testing::read_file(fs::path(RAVLIN_SOURCE_DIR) / "src/os/paths.hpp"));
  tree.write("src/os/environment.hpp", "");
  tree.write("src/e2e_runtime/e2e_runtime.hpp", "");
  tree.write("src/env/variables.hpp", "");
  // Breaks the rules for headers, platform macros, calls, environment reads and fixed paths
  // without a single mark: inside os/ none of it may be reported.
  tree.write("src/os/sys.cpp",
             "#include <sys/signalfd.h>\n"
             "#if defined(__APPLE__)\n#include <sys/attr.h>\n#endif\n"
             "int f(int* p) { return ::pipe2(p, 0); }\n"
             "const char* e = std::getenv(\"X\");\n"
             "const char* s = \"/nix/store\";\n");
  // utils and env may include os/environment.hpp, so these lines carry no mark, while the same
  // include in app is refused.
  tree.write("src/utils/text.cpp", "#include \"os/environment.hpp\"\n#include \"os/paths.hpp\"\n");
  tree.write("src/env/variables.cpp", "#include \"os/environment.hpp\"\n#include \"e2e_runtime/e2e_runtime.hpp\"\n");
  // platform is let off for some spellings only: the socket option and the /proc path pass, but
  // accept4 is still refused.
  tree.write("src/platform/peer.cpp",
             "int a = SO_PEERCRED;\n"
             "const char* p = \"/proc/%d/exe\";\n"
             "int b = ::accept4(0, nullptr, nullptr, 0);  // refused\n");
  // Mixes real uses with look-alikes. 1'000'000 must not open a character literal that hides pipe2
  // after it, and '"' must not open a string that hides memrchr. A raw string is still a path
  // literal, a sentence that mentions /nix/store is not one, and my_pipe2 and environment only
  // contain forbidden names. The search path spread over two lines is refused but has no mark, so
  // its place is added by hand further down.
  tree.write("src/app/a.cpp",
             "#include <sys/epoll.h>  // refused\n"
             "#include <sys/socket.h>  // refused\n"
             "#include \"os/environment.hpp\"  // refused\n"
             "#include \"e2e_runtime/e2e_runtime.hpp\"  // refused\n"
             "#include \"env/variables.hpp\"\n"
             "// pipe2 and getenv in a comment\n"
             "/* st_mtim in a block\n"
             "   comment, MSG_NOSIGNAL */\n"
             "const char* a = \"pipe2 and getenv in a text\";\n"
             "const char* b = \"activation path must be inside /nix/store\";\n"
             "int c = 1'000'000; int d = ::pipe2(nullptr, 0);  // refused\n"
             "const char* e = std::getenv(\"HOME\");  // refused\n"
             "long f = st.st_mtimespec.tv_sec;  // refused\n"
             "const char* g = \"/nix/store\";  // refused\n"
             "const char* h = R\"x(/etc/nix-darwin)x\";  // refused\n"
             "const char* i = \"/proc/self/status\";  // refused\n"
             "int my_pipe2 = splice(text, 0, 0, \"\"), environment = 0;\n"
             "char k = '\"'; bool l = ::memrchr(0, 0, 0) != 0;  // refused\n"
             "const char* m = \"/run/current-system/sw/bin:/nix/var/nix/profiles/default/bin:\"\n"
             "                \"/etc/profiles/per-user/root/bin:/usr/local/bin:/opt/homebrew/bin\";\n"
             "const char* n = \"/usr/local/bin\";  // refused\n"
             "#include <sys/attr.h>  // refused\n"
             "int o = ::getattrlistbulk(0, &request, nullptr, 0, FSOPT_NOFOLLOW);  // refused\n"
             "#if defined(__APPLE__)  // refused\n"
             "#elif defined(__linux__)  // refused\n"
             "#endif\n"
             "#ifdef __linux  // refused\n"
             "#endif  // __APPLE__ in a comment\n"
             "const char* p = \"built for __linux__\";\n");
  // Code outside src/ is checked too. It may include os/environment.hpp, which app may not, yet it
  // may not touch environ itself.
  tree.write("helper/main.cpp", "#include \"os/environment.hpp\"\nchar** e = environ;  // refused\n");
  // What is not on the lists is refused, whatever it is; what is on them,
  // the program's own and the outside libraries' pass.
  tree.write("src/app/b.cpp",
             "#include <sys/random.h>  // refused\n"
             "#include <netinet/tcp.h>  // refused\n"
             "#include <unistd.h>  // refused\n"
             "#include <vector>\n"
             "#include <fmt/format.h>\n"
             "#include <git2.h>\n"
             "#define OWN_MACRO 1\n"
             "struct Child { void kill(int sig); };\n"
             "enum class Kind { U64, MY_CONSTANT };\n"
             "ssize_t a = ::getrandom(buffer, 16, 0);  // refused\n"
             "ssize_t b = getrandom(buffer, 16, 0);  // refused\n"
             "int c = TCP_KEEPIDLE;  // refused\n"
             "clockid_t d = CLOCK_BOOTTIME;  // refused\n"
             "int e = SIGRTMIN;  // refused\n"
             "int f = SIGTERM + O_RDONLY + EINTR + S_ISDIR(mode) + GIT_OK + SQLITE_OK + RAVLIN_TEST_BUILD + __LINE__;\n"
             "long g = st.st_size + st.st_atim.tv_sec;  // refused\n"
             "int h = ::close(fd);  // refused\n"
             "int i = sigemptyset(&set);  // refused\n"
             "bool j = memrchr(data, 0, 4) != nullptr;  // refused\n"
             "auto k = os::open(path, O_RDONLY).value().release() + ravlin::os::read(0, nullptr, 0).value_or(0);\n"
             "void l(Child& child) { child.kill(SIGKILL); kill(SIGKILL); }\n"
             "int m = MY_CONSTANT + OWN_MACRO + Kind::U64 + RE2::UNANCHORED + thing.close() + other->read(buf);\n"
             "const char* n = \"getrandom, TCP_KEEPIDLE and ::close in a text\";\n"
             "// ::close, getrandom() and SIGRTMIN in a comment\n"
             "long o = ::sysconf(_SC_GETPW_R_SIZE_MAX);  // refused\n"
             "struct ucred p {};  // refused\n"
             "const epoll_event* q = nullptr;  // refused\n"
             "void r(struct signalfd_siginfo& s);  // refused\n"
             "struct stat t {}; sigset_t u; pid_t v = 0; const timespec* w = nullptr; Kind x{};\n"
             "struct OwnRecord { int y; }; OwnRecord z; std::stat_like aa; using ucred_list = int;\n");

  // --root points the script at the temporary tree instead of the product.
  const auto out = module_graph({"--root", tree.path().string()});
  EXPECT_EQ(out.status.code, 1);
  // Taken after the last write, so it sees the marks of every file in the tree.
  Places expected = marked(tree.path());
  // A literal written across lines is reported where it begins.
  expected.emplace("src/app/a.cpp", 19);
  // Equality works both ways: an unmarked line that gets reported fails the test just as a marked
  // line that is missed. The whole output is printed on failure, because the sets alone do not
  // show the reasons.
  EXPECT_EQ(reported(out.stderr_text), expected) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:11: `pipe2` is spelled only in os/: use os::open_pipe"),
            std::string::npos);
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:14: \"/nix/store\" is os::paths::kNixStore (os/paths.hpp)"),
            std::string::npos);
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:23: `getattrlistbulk` is spelled only in os/: use "
                                 "os::read_directory_attributes"),
            std::string::npos);
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:23: `FSOPT_NOFOLLOW` is spelled only in os/"), std::string::npos);
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:22: <sys/attr.h> is included only in os/"), std::string::npos);
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:25: `__linux__` is spelled only in os/: use a wrapper in os/sys.hpp"),
            std::string::npos);
  // The advice depends on where the code lives: helper/ is sent to os::environment_variable, while
  // app, in the getenv check that follows, is sent to env::variable.
  EXPECT_NE(out.stderr_text.find("helper/main.cpp:2: `environ` is spelled only in os/: read variables through "
                                 "os::environment_variable (os/environment.hpp)"),
            std::string::npos);
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:12: `getenv` is spelled only in os/: read variables through "
                                 "env::variable (env/variables.hpp)"),
            std::string::npos);
  for (const char* line : {
           "src/app/b.cpp:1: <sys/random.h> is included only in os/",
           "src/app/b.cpp:10: `getrandom` is spelled only in os/: use os::fill_random",
           "src/app/b.cpp:11: `getrandom` is spelled only in os/: use os::fill_random",
           "src/app/b.cpp:12: `TCP_KEEPIDLE` is spelled only in os/",
           "src/app/b.cpp:13: `CLOCK_BOOTTIME` is spelled only in os/",
           "src/app/b.cpp:14: `SIGRTMIN` is spelled only in os/",
           "src/app/b.cpp:16: `st_atim` is spelled only in os/",
           "src/app/b.cpp:17: `close` is spelled only in os/: use os::Descriptor",
           "src/app/b.cpp:18: `sigemptyset` is spelled only in os/",
           "src/app/b.cpp:25: `_SC_GETPW_R_SIZE_MAX` is spelled only in os/",
           "src/app/b.cpp:26: `ucred` is spelled only in os/",
           "src/app/b.cpp:27: `epoll_event` is spelled only in os/",
           "src/app/b.cpp:28: `signalfd_siginfo` is spelled only in os/",
       })
    EXPECT_NE(out.stderr_text.find(line), std::string::npos) << line << "\n" << out.stderr_text;
}

// A tree whose layer table and DEPS lists disagree with its includes in
// every way the script knows; each line marked "// refused" is reported,
// and nothing else.
TEST(ModuleRules, IncludesStayInTheLayersAndTheDepsListsMatchThem) {
  testing::TempDir tree("ravlin-layers");
  tree.write("scripts/module-layers",
             "# bottom first\n"
             "base: low\n"
             "middle: mid side\n"
             "    lone\n"
             "top: high nowhere  # // refused\n"
             "again: low  # // refused\n");
  tree.write("src/low/CMakeLists.txt", "ravlin_module(SOURCES a.cpp)  # // refused\n");
  tree.write("src/low/a.cpp",
             "#include \"low/a.hpp\"\n"
             "#include \"lone/l.hpp\"  // refused\n");
  tree.write("src/low/a.hpp", "");
  tree.write("src/mid/CMakeLists.txt",
             "# What mid needs.\n"
             "ravlin_module(  # // refused\n"
             "  SOURCES m.cpp\n"
             "  DEPS ravlin_low ravlin_high Threads::Threads)\n");
  tree.write("src/mid/m.hpp", "");
  // side is in the same layer as mid, so this include is allowed by the table and only the DEPS
  // list is at fault.
  tree.write("src/mid/m.cpp",
             "#include \"low/a.hpp\"\n"
             "#include \"side/s.hpp\"\n"
             "#include <vector>\n");
  // A dependency under PRIVATE_DEPS counts as listed: side includes low and nothing is reported
  // for it.
  tree.write("src/side/CMakeLists.txt", "ravlin_module(SOURCES s.cpp PRIVATE_DEPS ravlin_low)\n");
  tree.write("src/side/s.hpp", "");
  tree.write("src/side/s.cpp", "#include \"low/a.hpp\"\n");
  tree.write("src/lone/CMakeLists.txt", "ravlin_module()\n");
  tree.write("src/lone/l.hpp", "");
  // Lists just the two modules that h.cpp includes, both in lower layers, so high gets no report.
  tree.write("src/high/CMakeLists.txt", "ravlin_module(SOURCES h.cpp DEPS ravlin_mid ravlin_low)\n");
  tree.write("src/high/h.cpp", "#include \"mid/m.hpp\"\n#include \"low/a.hpp\"\n");
  // A module is known by its folder under src/, so it is reported as missing from the table even
  // though it has no source file here.
  tree.write("src/stray/CMakeLists.txt", "ravlin_module(SOURCES x.cpp)  # // refused\n");

  const auto out = module_graph({"--root", tree.path().string()});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(reported(out.stderr_text), marked(tree.path())) << out.stderr_text;
  // Seven texts for six marked places, because both faults of mid are reported at the same line.
  for (const char* line : {
           "src/low/a.cpp:2: low (layer base) includes lone, of the higher layer middle",
           "scripts/module-layers:5: `nowhere` (layer top) is no module of src/",
           "scripts/module-layers:6: `low` is already in layer base",
           "src/stray/CMakeLists.txt:1: `stray` is in no layer of scripts/module-layers",
           "src/low/CMakeLists.txt:1: DEPS lacks ravlin_lone (src/low/a.cpp:2 includes lone)",
           "src/mid/CMakeLists.txt:2: DEPS lacks ravlin_side (src/mid/m.cpp:2 includes side)",
           "src/mid/CMakeLists.txt:2: DEPS names ravlin_high, but mid includes nothing of high",
       })
    EXPECT_NE(out.stderr_text.find(line), std::string::npos) << line << "\n" << out.stderr_text;

  // Without a table nothing is in order.
  fs::remove(tree.path() / "scripts/module-layers");
  const auto bare = module_graph({"--root", tree.path().string()});
  EXPECT_EQ(bare.status.code, 1);
  EXPECT_NE(bare.stderr_text.find("scripts/module-layers:1: there is no layer table"), std::string::npos)
      << bare.stderr_text;
}

// An error's text (its top-level message or its whole chain) feeds no new
// root error and no log line outside the frames that answer callers, and no
// error is formatted into a new root error's text: each line marked
// "// refused" is reported, and nothing else.
TEST(ErrorRules, AnErrorsMessageFeedsNoNewErrorAndNoLogLine) {
  testing::TempDir tree("ravlin-errors");
  // None of the files below includes a project header, so empty DEPS lists are right and only the
  // error rules can report anything.
  for (const char* module : {"utils", "commands", "orpc", "app", "updater_pin"})
    tree.write(std::string("src/") + module + "/CMakeLists.txt", "ravlin_module(SOURCES x.cpp)\n");
  tree.write("scripts/module-layers", "bottom: utils\ntop: commands orpc app updater_pin\n");
  tree.write(
      "src/app/a.cpp",
      "Result<int> f(const Result<int>& r, const Error* error, std::error_code ec, std::error_code read_ec) {\n"
      "  if (!r) return fail(\"reading failed: {}\", r.error().message());  // refused\n"
      "  if (!r) return fail(Error(r.error()).add_context(fmt::format(\"reading: {}\", r.error().message())));\n"
      "  if (!r) return fail(rephrased(r.error(), \"reading failed: {}\", r.error().message()));\n"
      "  if (!r) return std::unexpected(Error(r.error().message()));  // refused\n"
      "  if (!r) return std::unexpected(ravlin::Error(fmt::format(\"x {}\", r.error().message())));  // refused\n"
      "  if (!r) return std::unexpected(Error::format(\"x {}\", r.error().message()));  // refused\n"
      "  if (!r) return std::unexpected(std::string(r.error().message()));  // refused\n"
      "  logging::warn(kTarget, \"failed: {}\", r.error());\n"
      "  logging::warn(kTarget, \"failed: {}\",\n"
      "                r.error().message());  // refused\n"
      "  logging::event(logging::Level::Error, kTarget, \"x\", {{\"error\", error->message()}});  // refused\n"
      "  if (ec) return fail(\"cannot open: {}\", ec.message());\n"
      "  if (read_ec) logging::info(kTarget, \"{}\", read_ec.message());\n"
      "  // logging::info(kTarget, \"{}\", r.error().message()) in a comment\n"
      "  const char* text = \"fail(r.error().message())\";\n"
      "  const std::string shown = r.error().message();\n"
      "  return failed(r.error().message());\n"
      "}\n");
  // The whole chain as text is the error's own to render, and an error
  // formatted into a new root error's text loses its chain and payloads.
  tree.write(
      "src/app/b.cpp",
      "Result<int> f(Result<int>& r, const Error* error, const std::string& path) {\n"
      "  if (!r) return fail(\"reading failed: {}\", r.error().full_message());  // refused\n"
      "  if (!r) return fail(Error(r.error().full_message()).add_context(\"reading\"));  // refused\n"
      "  if (!r) return fail(\"reading {} failed: {}\", path, r.error());  // refused\n"
      "  if (!r) return fail(\"reading failed: {}\", std::move(r).error());  // refused\n"
      "  if (!r) return fail(\"reading failed: {}\",\n"
      "                      std::move(r.error()));  // refused\n"
      "  if (!r) return std::unexpected(Error(fmt::format(\"x {}\", r.error())));  // refused\n"
      "  if (!r) return std::unexpected(Error::format(\"x {}\", r.error()));  // refused\n"
      "  logging::warn(kTarget, \"failed: {}\", r.error().full_message());  // refused\n"
      "  logging::event(logging::Level::Error, kTarget, \"x\", {{\"error\", error->full_message()}});  // refused\n"
      "  if (!r) return fail(restated(r.error(), \"reading {} failed: {}\", path, r.error()));\n"
      "  if (!r) return fail(Error(r.error()).add_context(fmt::format(\"reading {}\", path)));\n"
      "  if (!r) return fail(r.error());\n"
      "  if (!r) return fail(std::move(r).error());\n"
      "  if (!r) return fail(\"reading failed: {}\", r.error().payload<OsError>()->code);\n"
      "  if (!opened) return fail(\"cannot open {}: {}\", path, os_error_text(opened.error()));\n"
      "  logging::warn(kTarget, \"failed: {}\", r.error());\n"
      "  logging::event(logging::Level::Error, kTarget, \"x\", {{\"error\", fmt::format(\"{}\", *error)}});\n"
      "  const std::string rendered = r.error().full_message();\n"
      "  return 0;\n"
      "}\n");
  // The frames that answer callers turn errors into their texts.
  tree.write("src/commands/frame.cpp",
             "Answer g(const Reply& r) { return std::unexpected(std::string(r.error().message())); }\n");
  // The exemption belongs to single files, not to the module: the same body is let through in
  // helpers.cpp and refused in other.cpp.
  tree.write("src/orpc/helpers.cpp", "void h(const Error& e) { logging::error(kTarget, \"{}\", e.message()); }\n");
  tree.write("src/orpc/other.cpp",
             "void h(const Error& e) { logging::error(kTarget, \"{}\", e.message()); }  // refused\n");
  // A conversion from another error type, named with its receiver.
  tree.write("src/updater_pin/server.cpp",
             "void s(const Accepted& accepted, const Result<void>& other) {\n"
             "  if (!accepted) logging::warn(kTarget, \"accept error: {}\", accepted.error().message());\n"
             "  if (!other) logging::warn(kTarget, \"accept error: {}\", other.error().message());  // refused\n"
             "}\n");
  // The rule reaches helper/ as well, but not tests/, where the same kind of call carries no mark.
  tree.write("helper/main.cpp",
             "void h(const Error& e) { logging::error(\"helper\", \"{}\", e.message()); }  // refused\n");
  tree.write("tests/app/a_test.cpp", "void t(const Error& e) { logging::error(\"test\", \"{}\", e.message()); }\n");

  const auto out = module_graph({"--root", tree.path().string()});
  EXPECT_EQ(out.status.code, 1);
  // No place is added by hand in this test, since every refused line can hold its own mark.
  EXPECT_EQ(reported(out.stderr_text), marked(tree.path())) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("src/app/a.cpp:2: an error's message() feeds fail(...): pass the error itself (it "
                                 "formats as its chain) or add context to it"),
            std::string::npos)
      << out.stderr_text;
  // An error passed to a format string gets its own wording, distinct from the one for message()
  // above, though both give the same advice.
  EXPECT_NE(out.stderr_text.find("src/app/b.cpp:4: an error formatted as text feeds fail(...): pass the error itself "
                                 "(it formats as its chain) or add context to it"),
            std::string::npos)
      << out.stderr_text;
}

// Holds the product itself to the rules the other tests try out on small trees, so a new violation
// in the sources fails here.
TEST(PlatformRules, TheProductKeepsThem) {
  // No --root is given, so the run is not pointed at any temporary tree.
  const auto out = module_graph({});
  EXPECT_EQ(out.status.code, 0);
  // Comparing with an empty text prints the reports on failure, which name the file and line to
  // look at. It also fails on output that comes with exit code 0.
  EXPECT_EQ(out.stderr_text, "");
}

}  // namespace
}  // namespace ravlin
