/*
 * Exercises the fault module's LogRing in its two roles: a fixed-size ring of log entries that
 * drops the oldest line once full, and a journal of failures where a failure equal to the newest
 * entry merges into it with a repeat count. The tests cover ring size and wrap, printf-style
 * formatting, filtering by level, source, step and limit, trimming and classifying child-process
 * output, the lines a failure writes into the ring, the JSON form of each record, and many threads
 * writing and reading at once. Every ring is built by quietRing, so nothing reaches the host's
 * system log.
 */
#include "fault/log.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/strfmt.h"

namespace dorv::fault {
namespace {

// Rings in tests never talk to the host's system log.
std::shared_ptr<LogRing> quietRing(int n) {
  // An empty path list gives the ring no log socket to try, so warnings and errors stay in memory
  // only.
  SyslogOptions none;
  none.paths.clear();
  return NewLogRing(n, none);
}

// Reduces entries to their texts, in the order the ring returns them, so expectations can compare
// plain string vectors.
std::vector<std::string> messages(const std::vector<LogEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Message);
  return out;
}

TEST(LogRing, SizeAndWrap) {
  EXPECT_EQ(quietRing(0)->Size(), 500);
  EXPECT_EQ(quietRing(-3)->Size(), 500);

  auto r = quietRing(2000);
  for (int i = 1; i <= 2005; ++i) r->Infof("line %d", i);
  auto all = r->Entries();
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().Message, "line 6");
  EXPECT_EQ(all.back().Message, "line 2005");
  EXPECT_EQ(all.front().Level, kInfo);
  EXPECT_EQ(all.front().Source, kSourceDorv);
  EXPECT_FALSE(all.front().Time.empty());
  // A limit across the wrap point: the newest lines, oldest first.
  for (int i = 2006; i <= 2010; ++i) r->Infof("line %d", i);
  // After 2010 lines the limit of 7 takes the newest seven, 2004 to 2010, still oldest first; a
  // limit above the content returns all 2000.
  EXPECT_EQ(messages(r->Entries({}, {}, {}, 7)),
            (std::vector<std::string>{"line 2004", "line 2005", "line 2006", "line 2007", "line 2008", "line 2009",
                                      "line 2010"}));
  EXPECT_EQ(r->Entries({}, {}, {}, 5000).size(), 2000u);

  // Clearing counts what was there and starts the ring afresh.
  EXPECT_EQ(r->Clear(), 2000);
  EXPECT_TRUE(r->Entries().empty());
  // Ten lines after a clear count as ten, so Clear reports only what arrived since the previous
  // clear.
  for (int i = 0; i < 10; ++i) r->Info("x");
  EXPECT_EQ(r->Clear(), 10);
  r->Info("after");
  EXPECT_EQ(messages(r->Entries()), std::vector<std::string>{"after"});
}

// Without arguments the text is kept as written, so "100% sure" survives; with arguments "%%"
// becomes "%". Step("firewall") tags the entry with kStepFirewall.
TEST(LogRing, FormatOnlyWithArguments) {
  auto r = quietRing(10);
  r->Infof("100% sure");
  r->Warnf("%d%% done", 50);
  r->Step("firewall").Warnf("rules for %s", "br-lan");
  auto es = r->Entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].Message, "100% sure");
  EXPECT_EQ(es[1].Message, "50% done");
  EXPECT_EQ(es[1].Level, kWarning);
  EXPECT_EQ(es[2].Step, kStepFirewall);
  EXPECT_EQ(es[2].Message, "rules for br-lan");
}

TEST(LogRing, EntriesFilters) {
  auto r = quietRing(100);
  // The trailing comments give the level each line must get: a bracketed tag decides it, and an
  // untagged line such as x4 is judged by its wording.
  r->Info("d1");                                            // dorv info
  r->AddProcessLine(kSourceXray, "x1 [Info] started");      // xray info
  r->Step("core").Warnf("d2 %s", "slow");                   // dorv warning core
  r->AddProcessLine(kSourceXray, "x2 [Warning] odd");       // xray warning
  r->AddProcessLine(kSourceTunnel, "t1 [ERROR] broken");    // tunnel error
  r->AddProcessLine(kSourceXray, "x3 [Debug] chatter");     // xray debug
  r->AddProcessLine(kSourceXray, "x4 connection refused");  // xray error
  r->Log(kDebug, kSourceDorv, kStepCore, "d3");             // dorv debug core

  struct Case {
    Level level;
    Source source;
    Step step;
    int limit;
    std::vector<std::string> want;
  };
  // Empty fields mean no filter and a limit of 0 means no limit. The level filter is a floor, so
  // kWarning also returns errors and kInfo drops debug. The limit keeps the newest matches: xray
  // with limit 3 gives x2, x3, x4. An unknown source matches nothing.
  Case cases[] = {
      {{},
       {},
       {},
       0,
       {"d1", "x1 [Info] started", "d2 slow", "x2 [Warning] odd", "t1 [ERROR] broken", "x3 [Debug] chatter",
        "x4 connection refused", "d3"}},
      {kWarning, {}, {}, 0, {"d2 slow", "x2 [Warning] odd", "t1 [ERROR] broken", "x4 connection refused"}},
      {kError, {}, {}, 0, {"t1 [ERROR] broken", "x4 connection refused"}},
      {{}, kSourceXray, {}, 3, {"x2 [Warning] odd", "x3 [Debug] chatter", "x4 connection refused"}},
      {kInfo, kSourceXray, {}, 0, {"x1 [Info] started", "x2 [Warning] odd", "x4 connection refused"}},
      {{}, {}, kStepCore, 0, {"d2 slow", "d3"}},
      {{}, {}, {}, 2, {"x4 connection refused", "d3"}},
      {{},
       {},
       {},
       50,
       {"d1", "x1 [Info] started", "d2 slow", "x2 [Warning] odd", "t1 [ERROR] broken", "x3 [Debug] chatter",
        "x4 connection refused", "d3"}},
      {{}, "nobody", {}, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messages(r->Entries(c.level, c.source, c.step, c.limit)), c.want)
        << "level=" << c.level.value << " source=" << c.source.value << " step=" << c.step.value
        << " limit=" << c.limit;

  // Callers get copies they may keep.
  auto held = r->Entries();
  // The copy taken above keeps all 8 entries after the ring is cleared.
  r->Clear();
  EXPECT_EQ(held.size(), 8u);
}

// Empty and whitespace-only lines are dropped; leading and trailing whitespace, "\r\n" included,
// is trimmed. Process lines carry no step.
TEST(LogRing, ProcessLines) {
  auto r = quietRing(10);
  r->AddProcessLine(kSourceTunnel, "   \t ");
  r->AddProcessLine(kSourceTunnel, "");
  r->AddProcessLine(kSourceTunnel, "  \tready on tun0 \r\n");
  auto es = r->Entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Message, "ready on tun0");
  EXPECT_EQ(es[0].Source, kSourceTunnel);
  EXPECT_TRUE(es[0].Step.empty());
}

// A bracketed tag decides in any case and beats wording: "[Info] failed" stays info and "[debug]
// error:" stays debug, while "[Warn]" and "[Fatal]" map to warning and error. Untagged, "refused",
// "failed" in any case, a leading "Error:" and the word "cannot" mean error; "cannotfind" and "an
// error occurred" stay info.
TEST(LogRing, Classify) {
  struct Case {
    const char* line;
    Level want;
  };
  Case cases[] = {
      {"2026/01/01 [WARNING] dial failed", kWarning},  // tag beats wording
      {"[Warn] something", kWarning},
      {"[Fatal] core stopped", kError},
      {"app/proxyman [Error] boom", kError},
      {"[Info] failed to be quiet", kInfo},
      {"[debug] error: only a debug line", kDebug},
      {"connection refused by peer", kError},
      {"dial tcp: operation FAILED", kError},
      {"Error: bad config", kError},
      {"cannot open socket", kError},
      {"cannotfind is one word", kInfo},
      {"an error occurred", kInfo},
      {"listening on 127.0.0.1:1080", kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.line), c.want) << c.line;
}

// Parsing trims and ignores case and takes the aliases "information", "warn" and "err"; unknown or
// empty text gives kInfo with ok false.
TEST(LogRing, ParseLevel) {
  struct Case {
    const char* text;
    Level want;
    bool ok;
  };
  Case cases[] = {
      {"debug", kDebug, true},   {" INFO ", kInfo, true},     {"information", kInfo, true},
      {"warn", kWarning, true},  {"Warning", kWarning, true}, {"err", kError, true},
      {"ERROR\n", kError, true}, {"verbose", kInfo, false},   {"", kInfo, false},
  };
  for (const auto& c : cases) {
    auto [lvl, ok] = ParseLevel(c.text);
    EXPECT_EQ(lvl, c.want) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  // An unknown level still ranks 1, and debug does not reach it.
  EXPECT_EQ(Level("verbose").Rank(), 1);
  EXPECT_TRUE(kError.AtLeast(kWarning));
  EXPECT_FALSE(kDebug.AtLeast(Level("whatever")));
}

// 25 equal failures make one journal entry with Repeats 24, the first call plus 24 repeats. The
// last call's detail replaces the stored one, with its trailing newline trimmed.
TEST(Journal, RepeatsMergeAndCount) {
  auto r = quietRing(200);
  auto err = base::Error::New("the core exited");
  for (int i = 0; i < 25; ++i)
    r->Fail({.Source = kSourceXray,
             .Step = kStepCore,
             .Err = err,
             .Detail = i == 24 ? "newest line\n" : "last line 1\nlast line 2\n\n",
             .Hint = "check the lines above",
             .Code = "core.exited",
             .Args = {"the core exited"},
             .HintCode = "hint.core_restarting"});

  auto js = r->Errors();
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].Repeats, 24);
  EXPECT_EQ(js[0].Message, "the core exited");
  EXPECT_EQ(js[0].Detail, "newest line");  // a repeat with a detail replaces it
  EXPECT_EQ(js[0].Code, "core.exited");
  EXPECT_EQ(js[0].HintCode, "hint.core_restarting");

  // Detail and hint are logged once; every tenth repeat says how often it happened.
  std::vector<std::string> want = {"the core exited",
                                   "    last line 1",
                                   "    last line 2",
                                   "check the lines above",
                                   "the core exited (10 times now)",
                                   "the core exited (20 times now)"};
  // The ring gets the message, each detail line indented by four spaces with the blank line
  // dropped, and the hint, once. The count lines fall at the 10th and 20th occurrence, so 25 calls
  // give two of them.
  auto lines = r->Entries();
  EXPECT_EQ(messages(lines), want);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> levels;
  for (const auto& l : lines) {
    levels.push_back(l.Level.value);
    EXPECT_EQ(l.Source, kSourceXray);
    EXPECT_EQ(l.Step, kStepCore);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"error", "error", "error", "warning", "warning", "warning"}));

  // LastError mirrors the newest failure, hint included, and shares its time with the journal
  // entry.
  auto last = r->LastError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Message, "the core exited");
  EXPECT_EQ(last->Code, "core.exited");
  EXPECT_EQ(last->Hint, "check the lines above");
  EXPECT_EQ(last->Time, js[0].Time);
}

// Only the newest entry is compared, so A, B, A makes three entries. A differing step or source
// also breaks the merge, and an omitted source counts as kSourceDorv.
TEST(Journal, OnlyNewestEntryMerges) {
  auto r = quietRing(100);
  auto a = base::Error::New("A"), b = base::Error::New("B");
  r->Fail({.Step = kStepConfig, .Err = a});
  r->Fail({.Step = kStepConfig, .Err = b});
  r->Fail({.Step = kStepConfig, .Err = a});
  // Same text from another step or source is a different failure.
  r->Fail({.Step = kStepCore, .Err = a});
  r->Fail({.Source = kSourceXray, .Step = kStepCore, .Err = a});
  auto js = r->Errors();
  ASSERT_EQ(js.size(), 5u);
  for (const auto& e : js) EXPECT_EQ(e.Repeats, 0);
  // Errors(2) returns the newest two, oldest first, so the kStepCore entry with source dorv comes
  // first.
  EXPECT_EQ(r->Errors(2).size(), 2u);
  EXPECT_EQ(r->Errors(2)[0].Step, kStepCore);
  EXPECT_EQ(r->Errors(2)[0].Source, kSourceDorv);

  r->Fail({.Err = base::Error()});  // no error, nothing filed
  EXPECT_EQ(r->Errors().size(), 5u);
}

// The journal keeps 100 failures whatever the ring size, so 105 failures drop the first five and
// Errors(7) returns failures 99 to 105.
TEST(Journal, WrapsAtHundredAndClears) {
  auto r = quietRing(1000);
  for (int i = 1; i <= 105; ++i) r->Fail({.Err = base::Errorf("failure %d", i)});
  auto js = r->Errors();
  ASSERT_EQ(js.size(), 100u);
  EXPECT_EQ(js.front().Message, "failure 6");
  EXPECT_EQ(js.back().Message, "failure 105");
  auto newest = r->Errors(7);
  ASSERT_EQ(newest.size(), 7u);
  EXPECT_EQ(newest.front().Message, "failure 99");
  EXPECT_EQ(newest.back().Message, "failure 105");
  // The newest entry is found across the wrap, so a repeat still merges.
  r->Fail({.Err = base::Errorf("failure %d", 105)});
  EXPECT_EQ(r->Errors().back().Repeats, 1);
  EXPECT_EQ(r->ClearErrors(), 100);

  // ClearLastError leaves the journal alone, and the next failure sets the last error again;
  // ClearErrors clears both.
  for (const char* m : {"one", "two", "three"}) r->Fail({.Err = base::Error::New(m)});
  r->ClearLastError();
  EXPECT_FALSE(r->LastError());
  EXPECT_EQ(r->Errors().size(), 3u);  // the journal stays
  r->Fail({.Err = base::Error::New("four")});
  EXPECT_TRUE(r->LastError());
  EXPECT_EQ(r->ClearErrors(), 4);
  EXPECT_FALSE(r->LastError());
  EXPECT_TRUE(r->Errors().empty());
  // After a clear the same failure is new again, not a repeat of a cleared one.
  r->Fail({.Err = base::Error::New("four")});
  EXPECT_EQ(r->Errors().at(0).Repeats, 0);
}

// Keys come out in a fixed order. An empty step, code, args or hint code and a repeat count of 0
// are left out of the JSON.
TEST(Records, JSONShape) {
  LogEntry l{"2026-12-15T01:00:00Z", kInfo, kSourceDorv, {}, "hello"};
  EXPECT_EQ(base::DumpJSON(base::ToJSON(l)),
            R"({"time":"2026-12-15T01:00:00Z","level":"info","source":"dorv","message":"hello"})");
  l.Step = kStepDNS;
  EXPECT_EQ(base::DumpJSON(base::ToJSON(l)),
            R"({"time":"2026-12-15T01:00:00Z","level":"info","source":"dorv","step":"dns","message":"hello"})");

  ErrorEntry e;
  e.Time = "t";
  e.Source = kSourceDorv;
  e.Message = "m";
  EXPECT_EQ(base::DumpJSON(base::ToJSON(e)), R"({"time":"t","source":"dorv","message":"m"})");
  e.Step = kStepTunnel;
  e.Code = "tun.no_device";
  e.Args = std::vector<std::string>{"/dev/net/tun"};
  e.HintCode = "hint.tun_kmod";
  e.Repeats = 2;
  EXPECT_EQ(base::DumpJSON(base::ToJSON(e)),
            R"({"time":"t","source":"dorv","step":"tunnel","message":"m","code":"tun.no_device",)"
            R"("args":["/dev/net/tun"],"hint_code":"hint.tun_kmod","repeats":2})");

  // A LastError with only time and message set dumps just those two keys.
  LastError le{"t", {}, "m", "", "", {}, "", {}};
  EXPECT_EQ(base::DumpJSON(base::ToJSON(le)), R"({"time":"t","message":"m"})");
}

// Many writers (child-output readers, API handlers, the engine) and readers at once:
// nothing is lost or torn, and each writer's lines keep their order.
TEST(LogRing, ConcurrentWritersAndReaders) {
  // 8 writers of 500 lines fill the ring exactly, so no line is lost to the wrap. Writers use one
  // of three write paths, picked by w % 3.
  constexpr int kWriters = 8, kPerWriter = 500;
  auto r = quietRing(kWriters * kPerWriter);
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const auto& e : r->Entries(kWarning, {}, {}, 50)) ASSERT_FALSE(e.Message.empty());
        (void)r->Errors(5);
        (void)r->LastError();
      }
    });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; ++i) {
          switch (w % 3) {
            case 0:
              r->AddProcessLine(kSourceXray, base::Sprintf("w%d %d [Warning] x", w, i));
              break;
            case 1:
              r->Infof("w%d %d", w, i);
              break;
            default:
              r->Step("core").Warnf("w%d %d", w, i);
              break;
          }
        }
      });
  }
  // The writers' jthreads joined when their block closed, so done is set only after every write;
  // clearing the readers joins them too.
  done = true;
  readers.clear();

  auto all = r->Entries();
  ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter));
  // Tracks the next index expected from each writer, so a missing, duplicated or reordered line
  // from any writer fails the check.
  std::map<int, int> nextOf;
  for (const auto& e : all) {
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(e.Message.c_str(), "w%d %d", &w, &i), 2) << e.Message;
    EXPECT_EQ(i, nextOf[w]) << "writer " << w;
    nextOf[w] = i + 1;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(nextOf[w], kPerWriter);
}

// Six threads each fail 100 times with the same error: one entry with Repeats 599. The ring holds
// the first failure's message, detail and hint lines plus a count line at every 10th of the 600
// occurrences, 60 in all.
TEST(Journal, ConcurrentFailuresCountEveryRepeat) {
  auto r = quietRing(500);
  auto err = base::Error::New("same failure");
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 6; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 100; ++i) r->Fail({.Step = kStepCore, .Err = err, .Detail = "d", .Hint = "h"});
      });
  }
  auto js = r->Errors();
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].Repeats, 599);
  // 600 in a row: the first with its three lines, then one line at every tenth.
  EXPECT_EQ(r->Entries().size(), 3u + 60u);
}

}  // namespace
}  // namespace dorv::fault
