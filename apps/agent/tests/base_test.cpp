/*
 * Exercises the base helpers for text, JSON, files and channels through their callable functions,
 * with each test building its own data. The text and JSON tests compare results with literal
 * expectations, often in a table of cases walked by one loop. The file tests work on the real file
 * system inside a TempDir of their own, and start threads where concurrent writers are the point.
 * ASSERT guards steps that later lines depend on, since it leaves the enclosing function, while
 * EXPECT lets the remaining checks run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/files.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::TempDir;

TEST(Text, CountsAndCutsByCharacter) {
  // The characters start at bytes 0, 1, 3, 6 and 10. Byte 4 therefore rounds down to 3 and up to
  // 6, and character 4 starts at byte 10.
  std::string s = "aé€😀b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(take_chars(s, 3), "aé€");
  EXPECT_EQ(last_chars(s, 2), "😀b");
  EXPECT_EQ(take_chars(s, 99), s);
  EXPECT_EQ(floor_char_boundary(s, 4), 3u);  // inside "€"
  EXPECT_EQ(ceil_char_boundary(s, 4), 6u);
  EXPECT_EQ(byte_offset_of_char(s, 4), 10u);
}

TEST(Text, InvalidUtf8IsReplacedNotThrown) {
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte character that the string ends before
  // completing. Each gives one U+FFFD, and each counts as one character, so the count is 2 + 2.
  std::string bad = "ok\xff\xc3";
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(sanitize_utf8(bad), "ok\uFFFD\uFFFD");
  EXPECT_TRUE(is_valid_utf8("ok \uFFFD"));
  EXPECT_EQ(char_count(bad), 4u);
  // A bad byte or a good character anywhere in a long ASCII run: the run is
  // read in wide steps, then byte by byte.
  for (size_t at = 0; at < 100; ++at) {
    std::string text(100, 'a');
    text[at] = '\xff';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    // The two-byte character grows the text to 101 bytes, which is why the next replacement takes
    // out two. That one puts a lead byte before "(", which cannot continue it.
    text.replace(at, 1, "\u00e9");
    EXPECT_TRUE(is_valid_utf8(text)) << at;
    text.replace(at, 2, "\xc3(");
    EXPECT_FALSE(is_valid_utf8(text)) << at;
  }
}

TEST(Text, FullLowercaseAndTrim) {
  // The last sigma becomes ς because it ends its word, while the first becomes σ, so the mapping
  // depends on neighbours. The next two lines show that one character may become two.
  EXPECT_EQ(to_lower("ÀÉÎ Straße ΣΑΣ"), "àéî straße σας");
  EXPECT_EQ(to_lower("İ"), "i\u0307");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(trim("\u00a0 \t x y \n\u3000"), "x y");
  // Bytes that are no character are not white space, even after a space.
  EXPECT_EQ(trim("{} \x80\x80"), "{} \x80\x80");
  // These are the first two of the three bytes of U+3000, which is trimmed when whole, as above.
  // Cut short, it must stay.
  EXPECT_EQ(trim("x \xe3\x80"), "x \xe3\x80");
}

TEST(Text, LinesOccurrencesAndReplacement) {
  using Lines = std::vector<std::string_view>;
  // A line end closes a line rather than opening another, so "a\n" is one line and "\n" is one
  // empty line. Only one carriage return goes with its line feed: "a\r\r\n" leaves "a\r".
  struct Case {
    std::string_view text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\r\r\n", {"a\r"}},
      {"a\nb\r", {"a", "b\r"}},  // a last line's lone carriage return stays
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;

  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);  // not overlapping
  // The needle here is a backslash and the letter n, two characters, not a line feed.
  EXPECT_EQ(count_occurrences("a\\nb\\n", "\\n"), 2u);
  EXPECT_EQ(count_occurrences("abc", "x"), 0u);
  EXPECT_EQ(replace_all("a\\tb\\t", "\\t", "\t"), "a\tb\t");
  // Matches are taken from the left: the first two letters become "b" and the third has no partner
  // left.
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("xyz", "q", "r"), "xyz");
}

TEST(Text, TerminalTextAsAScreenShowsIt) {
  // Some literals are split after an escape because \x takes in as many hex digits as follow:
  // "\x07" "a" in one piece would read as \x07a.
  struct Case {
    const char* what;
    std::string_view raw;
    std::string_view shown;
  } cases[] = {
      {"colours (CSI) removed", "\x1b[01;34mdir\x1b[0m  file", "dir  file"},
      {"a window title (OSC, ended by BEL or ST) removed", "\x1b]0;title\x07" "a\x1b]2;t\x1b\\b", "ab"},
      {"two-byte and charset forms removed", "\x1b=a\x1b(Bb\x1b" "7c", "abc"},
      {"8-bit CSI removed", "\u009b1mx", "x"},
      {"a progress line keeps its last state", "10%\r20%\r30%", "30%"},
      {"a carriage return at the end keeps the line", "30%\r", "30%"},
      {"what follows writes over the start", "abcdef\r12", "12cdef"},
      {"erase to the end of the line", "abcdef\r12\x1b[K", "12"},
      {"erase the whole line", "abcdef\x1b[2K\rxy", "xy"},
      {"CR LF is a line end", "a\r\nb\r\n", "a\nb\n"},
      {"each line on its own", "one\rtwo\nthree", "two\nthree"},
      {"backspace steps back", "ab\bc", "ac"},
      {"bells removed, tabs kept", "a\x07\tb", "a\tb"},
      {"an escape cut off at the end", "ok\x1b[3", "ok"},
      {"non-ASCII overwritten by characters", "\u00e9t\u00e9\rx", "xt\u00e9"},
      {"plain text unchanged", "plain text\n", "plain text\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_text(c.raw), c.shown) << c.what;
}

TEST(Json, DumpsKeepNonAsciiAndReplaceInvalid) {
  // The plain json type sorts its keys, so "a" comes out first although "b" was given first. The
  // ordered type below keeps z before a, as inserted.
  json v = {{"b", "é"}, {"a", std::string("x\xff")}};
  EXPECT_EQ(dump_compact(v), "{\"a\":\"x\uFFFD\",\"b\":\"é\"}");
  EXPECT_EQ(dump_pretty(json{{"k", 1}}), "{\n  \"k\": 1\n}");
  ordered_json o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(dump_compact(o), "{\"z\":1,\"a\":2}");
  EXPECT_FALSE(parse_json("{bad").has_value());
  EXPECT_EQ(parse_json("[1]")->at(0), 1);
}

TEST(Json, NestingPastTheLimitIsRefused) {
  auto nested = [](size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  // An object counts as a level like an array does, so wrapping the brackets in {"a":…} leaves
  // room for one level fewer inside it.
  struct Case {
    std::string text;
    bool parses;
  } cases[] = {
      {nested(JSON_MAX_DEPTH, '[', ']'), true},
      {nested(JSON_MAX_DEPTH + 1, '[', ']'), false},
      {"{\"a\":" + nested(JSON_MAX_DEPTH - 1, '[', ']') + "}", true},
      {"{\"a\":" + nested(JSON_MAX_DEPTH, '[', ']') + "}", false},
      {nested(200'000, '[', ']'), false},
      {std::string(200'000, '['), false},
  };
  for (const auto& c : cases) {
    // The size stands in for the text in failure messages, as the longest case is 400,000 bytes.
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(parse_json(c.text).has_value(), c.parses);
    EXPECT_EQ(parse_ordered_json(c.text).has_value(), c.parses);
    auto r = parse_json_text(c.text);
    EXPECT_EQ(r.has_value(), c.parses);
    // Comparing with the input itself works because the accepted texts hold no white space and at
    // most one key.
    if (c.parses) EXPECT_EQ(dump_compact(*r), c.text);
  }
  EXPECT_EQ(parse_json_text(nested(300, '[', ']')).error(), "JSON nested deeper than 256 levels");
  EXPECT_NE(parse_json_text("{\"a\":").error().find("parse error"), std::string::npos);
  // The second argument replaces the default depth limit: "[1]" is one level deep, "[[1]]" two.
  EXPECT_TRUE(parse_json("[1]", 1).has_value());
  EXPECT_FALSE(parse_json("[[1]]", 1).has_value());
}

TEST(Json, CutShortTexts) {
  // Each of these could still become valid JSON if more bytes followed, even the last, where 0xc3
  // waits for its second byte.
  for (auto cut : {"{", "{\"a\"", "{\"a\":tr", "[1,", "\"abc", "{\"a\":\"\xc3"}) EXPECT_TRUE(json_cut_short(cut)) << cut;
  // These are either complete or already wrong before their end, so more bytes could not mend
  // them. "nope" fails at its second letter, and 0xc3 followed by x is a broken character, not an
  // unfinished one.
  for (auto whole : {"{}", "{\"a\":]", "nope", "{\"a\":1}}", "[1]x", "{\"a\":\"\xc3x\"}"})
    EXPECT_FALSE(json_cut_short(whole)) << whole;
}

TEST(Json, LenientReaders) {
  json in = json::parse(R"({"s":"x","b":true,"n":3,"neg":-1,"f":2.0,"half":2.5,"bs":"true"})");
  EXPECT_EQ(json_str(in, "s"), "x");
  EXPECT_EQ(json_str(in, "n"), "");
  EXPECT_TRUE(json_bool(in, "b"));
  EXPECT_FALSE(json_bool(in, "bs"));
  EXPECT_EQ(json_uint(in, "n"), 3u);
  EXPECT_EQ(json_uint(in, "f"), 2u);
  EXPECT_EQ(json_uint(in, "neg"), std::nullopt);
  EXPECT_EQ(json_uint(in, "half"), std::nullopt);
  EXPECT_EQ(json_uint(in, "missing"), std::nullopt);

  // Whole numbers past 64 bits are whole: they give the largest value.
  json big = json::parse(R"({"exp":1e20,"literal":100000000000000000000,"max":18446744073709551615,"top":1.8446744073709552e19,"neg":-1e20})");
  // The JSON library stores an integer literal too large for 64 bits as a double, so "exp" and
  // "literal" reach the reader alike. "top" is exactly 2^64, the first value past the range, where
  // a plain cast to uint64_t would be undefined.
  EXPECT_EQ(json_uint(big, "exp"), UINT64_MAX);
  EXPECT_EQ(json_uint(big, "literal"), UINT64_MAX);
  EXPECT_EQ(json_uint(big, "max"), UINT64_MAX);
  EXPECT_EQ(json_uint(big, "top"), UINT64_MAX);
  EXPECT_EQ(json_uint(big, "neg"), std::nullopt);
  // 1e19 lies above the signed 64-bit maximum but below 2^64, so it must come back exact and not
  // as the largest value.
  EXPECT_EQ(json_uint(json{{"f", 1e19}}, "f"), 10000000000000000000u);

  // The pointer and optional forms, and the strict integer of stored records.
  EXPECT_EQ(json_find(in, "n"), &in["n"]);
  EXPECT_EQ(json_find(in, "missing"), nullptr);
  EXPECT_EQ(json_find(json::array({1}), "0"), nullptr);
  ASSERT_NE(json_text(in, "s"), nullptr);
  EXPECT_EQ(*json_text(in, "s"), "x");
  EXPECT_EQ(json_text(in, "b"), nullptr);
  EXPECT_EQ(json_optional_str(in, "s"), "x");
  EXPECT_EQ(json_optional_str(in, "n"), std::nullopt);
  EXPECT_EQ(json_optional_str(json("s"), "s"), std::nullopt);
  EXPECT_EQ(json_str(in, "missing", "fallback"), "fallback");
  EXPECT_EQ(json_whole(in["n"]), 3u);
  // json_uint accepts 2.0 as 2, but json_whole takes only values stored as integers.
  EXPECT_EQ(json_whole(in["f"]), std::nullopt);
  EXPECT_EQ(json_whole(in["neg"]), std::nullopt);
  EXPECT_EQ(json_whole(big["max"]), UINT64_MAX);
}

TEST(Files, AtomicWriteKeepsModeAndFollowsLinks) {
  TempDir dir;
  auto p = dir.path() / "a.txt";
  ASSERT_TRUE(write_file_atomic(p, "one", {.mode = 0600}));
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(p.c_str(), 0640);
  // No mode is given, so the 0640 set just before must survive the replacement of the content.
  ASSERT_TRUE(write_file_atomic(p, "two"));
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(*read_file_bytes(p), "two");

  // The target is relative, so it has to be resolved against the link's own directory, not the
  // working directory.
  fs::create_symlink("a.txt", dir.path() / "link");
  ASSERT_TRUE(write_file_atomic(dir.path() / "link", "three"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(dir.read("a.txt"), "three");

  // A chain of links, relative and absolute, is followed to its end.
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink("link", dir.path() / "link2");
  fs::create_symlink(dir.path() / "link2", dir.path() / "sub" / "link3");
  ASSERT_TRUE(write_file_atomic(dir.path() / "sub" / "link3", "four"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link2"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "sub" / "link3"));
  EXPECT_EQ(dir.read("a.txt"), "four");
  // A loop of links fails rather than spinning.
  fs::create_symlink("loop_b", dir.path() / "loop_a");
  fs::create_symlink("loop_a", dir.path() / "loop_b");
  EXPECT_FALSE(write_file_atomic(dir.path() / "loop_a", "x"));

  // A name as long as a name may be: the temporary file beside it cannot
  // be that name and more.
  std::string longest(NAME_MAX, 'n');
  ASSERT_TRUE(write_file_atomic(dir.path() / longest, "first"));
  ASSERT_TRUE(write_file_atomic(dir.path() / longest, "second"));
  EXPECT_EQ(dir.read(longest), "second");

  // No temporary files are left behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() == ".tmp";
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "x", "y"));
  EXPECT_FALSE(read_file_bytes(dir.path() / "nope").has_value());
}

TEST(Files, NewFilesTakeTheUmaskAndForcedModesDoNot) {
  TempDir dir;
  // The umask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  // With 027, a new file's usual 0666 becomes 0640, and 0644 would also become 0640 unless forced.
  mode_t old = ::umask(027);
  auto plain = write_file_atomic(dir.path() / "new.txt", "x");
  auto forced = write_file_atomic(dir.path() / "key", "x", {.mode = 0644, .force_mode = true});
  ::umask(old);
  ASSERT_TRUE(plain && forced);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir.path() / "key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Files, RegularFileReadsAreCappedAndNeverBlock) {
  TempDir dir;
  dir.write("small.txt", "hello");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so both must
  // be refused by kind. The last path is 11 bytes with a NUL after "small.txt"; a C call would
  // stop there and look for another name.
  struct Case {
    fs::path path;
    size_t cap;
    Result<std::string> want;
  } cases[] = {
      {dir.path() / "small.txt", 100, std::string("hello")},
      {dir.path() / "small.txt", 5, std::string("hello")},
      // One byte past the cap is read, so the caller can tell "larger".
      {dir.path() / "small.txt", 3, std::string("hell")},
      {dir.path() / "fifo", 100, fail("not a regular file")},
      {"/dev/zero", 100, fail("not a regular file")},
      {dir.path() / "folder", 100, fail("Is a directory")},
      {dir.path() / "missing", 100, fail("No such file or directory")},
      {fs::path(std::string("small.txt\0x", 11)), 100, fail("small.txt\\0x: a path cannot hold a NUL byte")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_regular_file(c.path, c.cap), c.want) << c.path;
}

TEST(Files, StagedFilesAppearOnlyWhenCommitted) {
  TempDir dir;
  fs::path target = dir.path() / "a.txt";
  auto count_tmp = [&] {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir.path())) n += e.path().extension() == ".tmp";
    return n;
  };
  {
    // The inner block ends this object's life without a commit, and its destructor has to remove
    // the temporary file.
    auto dropped = StagedFile::stage(target, "never");
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(count_tmp(), 1);
    EXPECT_FALSE(fs::exists(target));
  }
  EXPECT_EQ(count_tmp(), 0);  // dropped uncommitted: nothing left
  auto staged = StagedFile::stage(target, "content");
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(dir.read("a.txt"), "content");
  // A staged file can be committed once; a second try fails and leaves the committed content
  // alone.
  EXPECT_FALSE(staged->commit());
  EXPECT_EQ(count_tmp(), 0);
}

TEST(Files, ParallelAppendsNeverInterleave) {
  TempDir dir;
  auto p = dir.path() / "log.jsonl";
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      std::string line(1000, static_cast<char>('a' + t));
      // The text and its newline go in one call, as two appends could let another thread's bytes
      // in between.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(append_file(p, line + "\n"));
    });
  for (auto& t : ts) t.join();
  std::string all = *read_file_bytes(p);
  size_t lines = 0;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl - pos);
    // Each thread writes one letter of its own, so a line mixed from two threads differs from 1000
    // copies of its first byte. In all, 8 threads times 50 lines give 400.
    EXPECT_EQ(line, std::string(1000, line[0]));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

TEST(Files, FileLockSerialisesReadModifyWrite) {
  TempDir dir;
  auto p = dir.path() / "counter";
  ASSERT_TRUE(write_file_atomic(p, "0"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The lock is held from the read to the end of the write and released at each turn's end.
        // Without it two threads could read the same number and one increment would be lost,
        // leaving less than 8 × 25 = 200. Each thread makes its own FileLock, so it must exclude
        // threads of one process too.
        FileLock lock(p);
        int v = std::stoi(*read_file_bytes(p));
        ASSERT_TRUE(write_file_atomic(p, std::to_string(v + 1)));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(*read_file_bytes(p), "200");
}

TEST(Channel, DeliversInOrderAndCloses) {
  Channel<int> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(i);
    // Closing ends the receiving loop below, which first gets what was queued; without it, recv
    // would go on waiting after the hundredth value.
    ch.close();
  });
  int expect = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, expect++);
  producer.join();
  EXPECT_EQ(expect, 100);
  Shared<std::string> slot;
  slot.set("x");
  EXPECT_EQ(slot.get(), "x");
}
