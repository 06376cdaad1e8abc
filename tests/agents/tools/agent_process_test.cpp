#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "agents/tools/local/agent_process.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/thread_pool.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class AgentProcessTest : public ::testing::Test {
 protected:
  // A fake tool written as a shell script into the temporary home.
  std::string tool(const std::string& name, const std::string& body) {
    auto path = home.path() / "bin" / name;
    testing::writeTextFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path.string();
  }
  testing::TempHome home;
};

TEST_F(AgentProcessTest, StatusAndOutputTable) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  struct Case {
    const char* name;
    std::string body;
    bool keepOutput;
    int status;
    std::string output;
  } cases[] = {
      {"plain", "echo out; echo err >&2; echo out2; exit 3", true, 3, "out\nerr\nout2\n"},
      {"quiet", "echo out; exit 4", false, 4, ""},
      {"not-utf8", "printf '\\377\\376'; exit 0", true, 0, ""},
      {"reads-nothing", "cat; echo done", true, 0, "done\n"},  // standard input is the null device
  };
  for (const auto& c : cases) {
    auto result = AgentProcess::runBlocking(tool(c.name, c.body), {}, std::nullopt, 10, c.keepOutput);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.output, c.output) << c.name;
  }
  auto missing = AgentProcess::runBlocking((home.path() / "bin" / "absent").string(), {}, std::nullopt, 10, true);
  EXPECT_EQ(missing.status, -1);
  EXPECT_EQ(missing.output, "");
  // No output file stays behind in the temporary folder.
  for (auto& entry : fs::directory_iterator(home.path() / "tmp"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("veltrane-agent-")) << entry.path();
}

TEST_F(AgentProcessTest, ATimeLimitEndsTheWaitWithoutOutput) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  auto started = std::chrono::steady_clock::now();
  auto result = AgentProcess::runBlocking(tool("slow", "echo early; sleep 30"), {}, std::nullopt, 0.3, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.output, "");
}

TEST_F(AgentProcessTest, ACommandPastItsLimitIsStoppedWithWhatItStarted) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  // The command and a helper that ignores SIGTERM; another that does not.
  fs::path pids = home.path() / "pids";
  auto result = AgentProcess::runBlocking(
      tool("hangs", "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' &\necho $$ $! > " +
                        AgentProcess::shellQuoted(pids.string()) + "\nsleep 60 &\nwait"),
      {}, std::nullopt, 0.5, true);
  EXPECT_EQ(result.status, -1);
  pid_t command = 0, helper = 0;
  std::ifstream(pids) >> command >> helper;
  ASSERT_GT(command, 0);
  ASSERT_GT(helper, 0);
  // Collected (no zombie left) and every member gone once the delay passed.
  auto gone = [](pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); };
  EXPECT_TRUE(testing::runUntil([&] { return gone(command) && gone(helper); }, 10s));
  // The group's other members (the sleeps) were killed with it; each is
  // listed until whoever inherited it has collected it.
  EXPECT_TRUE(testing::runUntil([&] { return ::kill(-command, 0) == -1; }, 10s)) << "the group outlived its stop";
}

TEST_F(AgentProcessTest, TheEnvironmentIsTheCleanSevenAndArgumentsPassWhole) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  setenv("VELTRANE_SECRET_SHOULD_NOT_LEAK", "x", 1);
  auto result = AgentProcess::runBlocking(tool("show-env", "/usr/bin/env | sort; printf '[%s]' \"$@\""),
                                          {"a b", "$HOME", "it's"}, std::nullopt, 10, true);
  unsetenv("VELTRANE_SECRET_SHOULD_NOT_LEAK");
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> names;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos && line[0] != '[') names.push_back(line.substr(0, eq));
  // `env` itself may add PWD; nothing from our own environment comes through.
  std::erase(names, "PWD");
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "LANG", "LOGNAME", "PATH", "SHELL", "TMPDIR", "USER"}));
  EXPECT_NE(result.output.find("PATH=" + (home.path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"),
            std::string::npos);
  EXPECT_NE(result.output.find("[a b][$HOME][it's]"), std::string::npos);
}

TEST_F(AgentProcessTest, AStatusThatCannotBeCollectedIsNotASuccess) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  // With SIGCHLD ignored the system reaps children itself: the status is
  // lost, and the run must not pass for one that ended well.
  auto old = signal(SIGCHLD, SIG_IGN);
  auto result = AgentProcess::runBlocking(tool("fails", "echo no; exit 3"), {}, std::nullopt, 10, true);
  signal(SIGCHLD, old);
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.output, "");
}

TEST_F(AgentProcessTest, AsyncRunResumesOnTheMainLoop) {
  auto result = testing::runTask(AgentProcess::run(tool("hi", "echo hi"), {}, std::nullopt, 10, true));
  EXPECT_EQ(result.output, "hi\n");
}

TEST_F(AgentProcessTest, HungCommandsLeaveTheUtilityPoolFree) {
  // More commands hang than the utility pool has threads (at most eight);
  // log reading on that pool still goes on.
  constexpr int kHung = 10;
  fs::path go = home.path() / "go";
  fs::path started = home.path() / "started";
  fs::create_directories(started);
  auto hung = tool("hung", "touch " + AgentProcess::shellQuoted(started.string()) + "/$$\nwhile [ ! -e " +
                               AgentProcess::shellQuoted(go.string()) + " ]; do sleep 0.02; done; echo done");
  int finished = 0;
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kHung; ++i)
    handles.push_back(spawn([](std::string hung, int* finished) -> Task<void> {
      auto run = AgentProcess::run(hung, {}, std::nullopt, 30, true);
      auto result = co_await run;
      if (result.output == "done\n") ++*finished;
    }(hung, &finished)));
  auto running = [&] { return std::distance(fs::directory_iterator(started), fs::directory_iterator()); };
  ASSERT_TRUE(testing::runUntil([&] { return running() >= kConcurrentCommands; }));
  bool read = false;
  testing::runTask([](bool* read) -> Task<void> {
    auto reading = inBackground([] { return 42; });
    *read = co_await reading == 42;
  }(&read));
  EXPECT_TRUE(read);
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(running(), kConcurrentCommands);  // the rest wait their turn
  testing::writeTextFile(go, "");
  EXPECT_TRUE(testing::runUntil([&] { return finished == kHung; }, 20s));
}

TEST(AgentProcessScript, QuotingAndScriptShape) {
  EXPECT_EQ(AgentProcess::shellQuoted("it's"), "'it'\\''s'");
  EXPECT_EQ(AgentProcess::terminalScript("/tmp/a b", {"/bin/claude", "--resume", "x'y"}, {}),
            "#!/bin/sh\nrm -f \"$0\"\n\ncd '/tmp/a b' || exit 1\nexec '/bin/claude' '--resume' 'x'\\''y'\n");
  EXPECT_EQ(AgentProcess::exportLines({{"B", "$x y"}, {"A", "1"}}),
            (std::vector<std::string>{"export A='1'", "export B='$x y'"}));
}

TEST_F(AgentProcessTest, TheScriptRemovesItselfExportsAndStopsInAMissingFolder) {
  auto folder = home.path() / "it's here";
  fs::create_directories(folder);
  auto script = home.path() / "s.command";
  auto out = home.path() / "out.txt";
  auto printer = tool("print", "printf '%s|%s|%s' \"$KEY\" \"$(pwd)\" \"$1\" > " + AgentProcess::shellQuoted(out.string()));
  testing::writeTextFile(script, AgentProcess::terminalScript(folder.string(), {printer, "a'b c"}, {{"KEY", "k $1 'q'"}}),
                         0700);
  EXPECT_EQ(system(("/bin/sh " + AgentProcess::shellQuoted(script.string())).c_str()), 0);
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(*readFile(out), "k $1 'q'|" + folder.string() + "|a'b c");

  testing::writeTextFile(script, AgentProcess::terminalScript((home.path() / "gone").string(), {printer}, {}), 0700);
  int status = system(("/bin/sh " + AgentProcess::shellQuoted(script.string()) + " 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(AgentProcessTest, TheTerminalGetsAPrivateScriptThatIsGoneWhenNoTerminalStarts) {
  auto scripts = [&] {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(home.path() / "tmp"))
      if (e.path().filename().string().starts_with("veltrane-")) out.push_back(e.path());
    return out;
  };
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  auto terminals = home.path() / "terminals";
  fs::create_directories(terminals);
  auto seen = home.path() / "seen.txt";
  auto ran = home.path() / "ran.txt";
  // A terminal that notes how it was asked and what the script's mode was,
  // then runs the script as a terminal would.
  testing::writeTextFile(terminals / "x-terminal-emulator",
                         "#!/bin/sh\nprintf '%s %s' \"$1\" \"$(stat -c %a \"$2\")\" > " +
                             AgentProcess::shellQuoted(seen.string()) + "\nexec \"$2\"\n",
                         0755);
  auto printer = tool("print", "printf '%s|%s' \"$KEY\" \"$1\" > " + AgentProcess::shellQuoted(ran.string()));
  setenv("PATH", (terminals.string() + ":/usr/bin:/bin").c_str(), 1);
  bool opened = AgentProcess::openInTerminal(home.path().string(), {printer, "x y"}, {{"KEY", "worker key"}});
  ASSERT_TRUE(opened);
  // The shell makes the file before printf writes it: wait for what it writes.
  EXPECT_TRUE(testing::runUntil([&] { return readFile(ran).value_or("") == "worker key|x y"; }, 30s))
      << readFile(ran).value_or("<missing>");
  EXPECT_EQ(*readFile(seen), "-e 700");
  EXPECT_TRUE(scripts().empty());  // it removed itself

  // No terminal to be found: the script with its key does not stay behind.
  setenv("PATH", (home.path() / "nothing-here").c_str(), 1);
  EXPECT_FALSE(AgentProcess::openInTerminal(home.path().string(), {printer}, {{"KEY", "worker key"}}));
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_TRUE(scripts().empty());
}

// Which terminal takes the script, and how it is told to run it, from the
// stand-in terminals found in PATH and the desktop named in
// XDG_CURRENT_DESKTOP. Each stand-in notes its name and arguments (the
// script as SCRIPT) and runs the script as a terminal would.
TEST_F(AgentProcessTest, TheTerminalIsTheDesktopsChoiceElseItsOwnElseACommonOne) {
  struct Saved {
    std::map<std::string, std::optional<std::string>> values;
    explicit Saved(std::initializer_list<const char*> names) {
      for (const char* name : names)
        values[name] = std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
    }
    ~Saved() {
      for (const auto& [name, value] : values)
        if (value)
          setenv(name.c_str(), value->c_str(), 1);
        else
          unsetenv(name.c_str());
    }
  } saved{"PATH", "XDG_CURRENT_DESKTOP"};
  auto seen = home.path() / "seen.txt";
  auto ran = home.path() / "ran.txt";
  auto printer = tool("print", "printf '%s' \"$1\" > " + AgentProcess::shellQuoted(ran.string()));
  const std::string standIn = "#!/bin/sh\nout=\"${0##*/}\"\nfor a; do\n  case \"$a\" in *.command) out=\"$out SCRIPT\" ;; *) "
                              "out=\"$out $a\" ;; esac\n  last=\"$a\"\ndone\nprintf '%s' \"$out\" > " +
                              AgentProcess::shellQuoted(seen.string()) + "\nPATH=/usr/bin:/bin exec \"$last\"\n";
  struct Case {
    std::vector<std::string> installed;
    const char* desktop;  // none: unset
    const char* expected;  // none: no terminal starts
  } cases[] = {
      {{"xterm"}, nullptr, "xterm -e SCRIPT"},
      // GNOME without Debian's alternative: its Console, not xterm.
      {{"kgx", "xterm"}, "GNOME", "kgx -- SCRIPT"},
      {{"ptyxis", "xterm"}, "GNOME", "ptyxis -- SCRIPT"},
      // The current desktop's own terminal before another desktop's.
      {{"gnome-terminal", "konsole"}, "KDE", "konsole -e SCRIPT"},
      {{"konsole", "xfce4-terminal"}, "XFCE", "xfce4-terminal -x SCRIPT"},
      {{"konsole", "kgx"}, "ubuntu:GNOME", "kgx -- SCRIPT"},
      {{"kitty"}, "Hyprland", "kitty SCRIPT"},
      // The desktop's choice before any terminal of the list.
      {{"xdg-terminal-exec", "x-terminal-emulator", "kgx"}, "GNOME", "xdg-terminal-exec SCRIPT"},
      {{"x-terminal-emulator", "konsole"}, "KDE", "x-terminal-emulator -e SCRIPT"},
      {{}, "GNOME", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = c.installed.empty() ? "nothing" : c.installed.front();
    SCOPED_TRACE(name + " on " + (c.desktop ? c.desktop : "no desktop"));
    auto folder = home.path() / ("terminals-" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& program : c.installed) testing::writeTextFile(folder / program, standIn, 0755);
    fs::remove(seen);
    fs::remove(ran);
    setenv("PATH", folder.c_str(), 1);
    if (c.desktop)
      setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    else
      unsetenv("XDG_CURRENT_DESKTOP");
    bool opened = AgentProcess::openInTerminal(home.path().string(), {printer, "it ran"}, {});
    EXPECT_EQ(opened, c.expected != nullptr);
    if (!opened) continue;
    EXPECT_TRUE(testing::runUntil([&] { return readFile(ran).value_or("") == "it ran"; }, 30s))
        << "the script did not run";
    EXPECT_EQ(readFile(seen).value_or(""), c.expected);
  }
  for (auto& e : fs::directory_iterator(home.path() / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("veltrane-")) << e.path() << " stayed behind";
}

}  // namespace
}  // namespace veltrane
