#include "model/chat_chunk.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text.h"
#include "model/openai.h"
#include "support/fake_http.h"
#include "support/stream_recorder.h"

using namespace brinvel;
using brinvel::testing::Lending;
using brinvel::testing::PieceSource;
using brinvel::testing::Recorder;

namespace {

// A payload with the readable bytes the scanner may look at past its end.
struct Padded {
  std::string storage;
  size_t size;
  explicit Padded(std::string_view text) : storage(std::string(text) + std::string(64, '\0')), size(text.size()) {}
  std::string_view view() const { return std::string_view(storage).substr(0, size); }
};

std::string describe(const ChatChunk& c) {
  auto text = [](const std::optional<std::string_view>& v) { return v ? "\"" + std::string(*v) + "\"" : std::string("-"); };
  std::string s = "content " + text(c.content) + " reasoning " + text(c.reasoning) + " finish " + text(c.finish_reason);
  for (const auto& p : c.calls)
    s += " | call " + (p.index ? std::to_string(*p.index) : std::string("-")) + " " + text(p.id) + " " + text(p.name) + " " +
         text(p.arguments);
  return s;
}

// What the scanner reads of a payload, in words, or "declined".
std::string scan(ChatChunkScanner& scanner, std::string_view payload) {
  Padded padded(payload);
  ChatChunk chunk;
  return scanner.scan(padded.view(), chunk) ? describe(chunk) : "declined";
}

std::string scan(std::string_view payload) {
  ChatChunkScanner scanner;
  return scan(scanner, payload);
}

const std::string HEAD = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,"model":"m",)";

std::string with_delta(std::string_view delta, std::string_view finish = "null") {
  return HEAD + R"("choices":[{"index":0,"delta":)" + std::string(delta) + R"(,"logprobs":null,"finish_reason":)" +
         std::string(finish) + "}]}";
}

}  // namespace

TEST(ChatChunkScanner, ReadsTheChunksOfAStream) {
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"text", with_delta(R"({"content":" the file"})"), R"(content " the file" reasoning - finish -)"},
      {"escapes undone", with_delta(R"({"content":"a\n\"b\" \\ \/ \t\b\f\r"})"),
       "content \"a\n\"b\" \\ / \t\b\f\r\" reasoning - finish -"},
      {"non-ASCII text", with_delta(R"({"content":"naïve — 😀"})"), R"(content "naïve — 😀" reasoning - finish -)"},
      {"reasoning and role", with_delta(R"({"role":"assistant","reasoning":"hmm"})"), R"(content - reasoning "hmm" finish -)"},
      {"finish reason", with_delta("{}", R"("stop")"), R"(content - reasoning - finish "stop")"},
      {"tool-call pieces", with_delta(R"({"tool_calls":[{"index":1,"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"p\":"}}]})"),
       R"(content - reasoning - finish - | call 1 "call_a" "read" "{"p":")"},
      {"an element that is not an object is an empty call", with_delta(R"({"tool_calls":[7,{"function":{"arguments":""}}]})"),
       R"(content - reasoning - finish - | call - - - - | call - - - "")"},
      {"an index that is not a number is none", with_delta(R"({"tool_calls":[{"index":"2","id":null}]})"),
       R"(content - reasoning - finish - | call - - - -)"},
      {"members of other types carry nothing", with_delta(R"({"content":5,"reasoning":[],"tool_calls":{}})", "7"),
       R"(content - reasoning - finish -)"},
      {"only the first choice counts",
       R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}},[1,{"x":-0.5}]]})", R"(content "a" reasoning - finish -)"},
      {"choices that are not a list", R"({"choices":{"delta":{"content":"a"}}})", R"(content - reasoning - finish -)"},
      {"white space anywhere", " {\n\"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } \t",
       R"(content "x" reasoning - finish -)"},
      {"an empty object", "{}", R"(content - reasoning - finish -)"},
      {"a null error and usage that is not an object", R"({"error":null,"usage":null,"choices":[{"delta":{"content":"a"}}],"usage":5})",
       R"(content "a" reasoning - finish -)"},
      {"numbers, literals and nesting passed over",
       R"({"a":[0,-1,12.5,-0.25,true,false,null,{"b":[[[]]]}],"choices":[],"c":"\/"})", R"(content - reasoning - finish -)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.payload), c.want);
  }
}

// Faults are left to the general reader, and so is what it reads differently
// from a plain look at the bytes.
TEST(ChatChunkScanner, DeclinesFaultsAndWhatTheGeneralReaderDecides) {
  const std::string ok = R"({"choices":[{"delta":{"content":"a"}}]})";
  ASSERT_NE(scan(ok), "declined");
  const char* const cases[] = {
      // not JSON
      "", "{", R"({"choices":[{"delta":{"content":"a"}}])", R"({"choices":[{"delta":{"content":"a}}]})",
      R"({"choices":[{"delta":{"content":"a"}}]}x)", R"({"choices":[{"delta":{"content":"a"}},]})", R"({"a":1,})", R"({"a" 1})",
      R"({"a":01})", R"({"a":1.})", R"({"a":-})", R"({"a":.5})", R"({"a":tru})", R"({"a":nul})", R"({a:1})", R"({"a":'x'})",
      "{\"a\":\"\x01\"}", "{\"a\":\"\t\"}", R"({"a":"\x"})", R"({"a":"\)", "{\"a\":1}\x7f", "[1]", "\"text\"", "5",
      // not UTF-8: a lone continuation byte, overlong forms, a surrogate, past U+10FFFF, cut short
      "{\"a\":\"\x80\"}", "{\"a\":\"\xff" "ghijklmnopqrstuvwxyz0123456789ghijkl\"}", "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xe0\x80\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}", "{\"a\":\"\xf8\x88\x80\x80\x80\"}", "{\"a\":\"\xe2\x82\"}", "{\"a\":\"\xc3\"}", "{\"\xc3\":1}",
      // read by the general reader
      R"({"error":{"message":"overloaded"}})", R"({"error":"boom"})", R"({"error":null,"error":0})", R"({"error":nul})",
      R"({"usage":{"prompt_tokens":1}})", R"({"usage":null,"usage":{}})", R"({"a":"\u00e9"})", R"({"ch\u006fices":[]})",
      R"({"choices":[],"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":1}]}}]})", R"({"a":1e5})", R"({"a":1234567890123456789})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})", R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
  };
  for (const char* c : cases) EXPECT_EQ(scan(c), "declined") << c;
  std::string deep = R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(scan(deep), "declined");
}

// Every character of up to four bytes in a text, at its start and across
// the scanner's 16-byte steps, with or without more text after it: the
// scanner takes exactly the well-formed ones.
TEST(ChatChunkScanner, TakesExactlyWellFormedUtf8) {
  const unsigned char tails[] = {0x20, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xe0, 0xf0, 0xf4, 0xf5, 0xff};
  size_t taken = 0;
  ChatChunkScanner scanner;
  for (unsigned lead = 0x80; lead <= 0xff; lead++)
    for (unsigned second = 0x20; second <= 0xff; second++)
      for (unsigned char third : tails)
        for (unsigned char fourth : tails) {
          if (second == '"' || second == '\\') continue;
          std::string text{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third), static_cast<char>(fourth)};
          // At the string's start, middle and end, across 16-byte steps, in
          // strings of 4 to 68 bytes (short ones and long ones are checked
          // in different ways).
          text = std::string(lead % 3 == 0 ? 0 : lead % 3 == 1 ? 14 : 44, 'a') + text + (second % 2 ? "0123456789abcdefghij" : "");
          Padded payload(R"({"choices":[{"delta":{"content":")" + text + "\"}}]}");
          ChatChunk chunk;
          bool ok = scanner.scan(payload.view(), chunk);
          ASSERT_EQ(ok, is_valid_utf8(text)) << std::hex << lead << " " << second << " " << +third << " " << +fourth;
          if (ok) {
            ASSERT_EQ(chunk.content, text);
            taken++;
          }
        }
  EXPECT_GT(taken, 1000u);
}

// Pieces of every length up to past the padding, onto strings with and
// without room for a whole padding's copy: the same string as a plain append,
// and nothing past the piece's end shows.
TEST(AppendPadded, HoldsWhatAPlainAppendHolds) {
  const std::string source = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (size_t n = 0; n <= ChatChunkScanner::PADDING + 2; n++)
    for (size_t room : {size_t{0}, size_t{5}, ChatChunkScanner::PADDING - 1, ChatChunkScanner::PADDING, size_t{100}}) {
      SCOPED_TRACE(::testing::Message() << n << " bytes, room " << room);
      std::string to = "start";
      to.reserve(to.size() + room);
      size_t room_before = to.capacity() - to.size();
      Padded piece(source.substr(0, n));
      append_padded(to, piece.view());
      EXPECT_EQ(to, "start" + source.substr(0, n));
      if (room_before < ChatChunkScanner::PADDING) continue;
      // After a copy of the whole padding, the next append goes on where the piece ended.
      Padded more("!");
      append_padded(to, more.view());
      EXPECT_EQ(to, "start" + source.substr(0, n) + "!");
    }
}

// After a chunk with one text, a chunk with the same bytes around a new text
// is read from the text alone; everything else still gets a full reading.
TEST(ChatChunkScanner, TheLastChunksShapeNeverChangesAVerdict) {
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"same shape, new text", with_delta(R"({"content":"two"})"), R"(content "two" reasoning - finish -)"},
      {"same shape, empty text", with_delta(R"({"content":""})"), R"(content "" reasoning - finish -)"},
      {"same shape, escaped text", with_delta(R"({"content":"a\"b"})"), R"(content "a"b" reasoning - finish -)"},
      {"a text that closes early is another shape", with_delta(R"({"content":"a","x":"b"})"), R"(content "a" reasoning - finish -)"},
      {"a text that closes early and leaves a fault", with_delta(R"({"content":"a"x"})"), "declined"},
      {"a control character in the text", with_delta("{\"content\":\"a\x01\"}"), "declined"},
      {"a bad escape in the text", with_delta(R"({"content":"a\q"})"), "declined"},
      {"a \\u escape in the text", with_delta(R"({"content":"\u00e9"})"), "declined"},
      {"bad UTF-8 in the text", with_delta("{\"content\":\"\xe2\x82\"}"), "declined"},
      {"a fault before the text", HEAD.substr(0, 20) + "\x01" + HEAD.substr(21) + R"("choices":[{"index":0,"delta":{"content":"x"},"logprobs":null,"finish_reason":null}]})", "declined"},
      {"a fault after the text", with_delta(R"({"content":"x"})", "nul"), "declined"},
      {"different bytes after the text", with_delta(R"({"content":"x"})", R"("stop")"), R"(content "x" reasoning - finish "stop")"},
      {"a shorter payload than the shape", R"({"choices":[]})", R"(content - reasoning - finish -)"},
  };
  const std::string first = with_delta(R"({"content":"one"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatChunkScanner scanner;
    ASSERT_EQ(scan(scanner, first), R"(content "one" reasoning - finish -)");
    EXPECT_EQ(scan(scanner, c.payload), c.want);
    EXPECT_EQ(scan(c.payload), c.want) << "a fresh scanner";
  }
  // The shape of a tool-call piece keeps the call's index.
  ChatChunkScanner scanner;
  auto piece = [](std::string_view args) {
    return with_delta(R"({"tool_calls":[{"index":3,"function":{"arguments":")" + std::string(args) + R"("}}]})");
  };
  ASSERT_NE(scan(scanner, piece("{\\\"a")), "declined");
  EXPECT_EQ(scan(scanner, piece("\\\":1}")), R"(content - reasoning - finish - | call 3 - - "":1}")");
}

// Lines of the last chunk's shape are read whole from a reader's buffer,
// blank lines before them included; anything the event-stream framing would
// read otherwise is left to it.
TEST(ChatChunkScanner, TakesWholeDataLinesOfTheLastShape) {
  const std::string next = with_delta(R"({"content":"two"})");
  struct Case {
    const char* name;
    std::string bytes;
    size_t taken;  // 0: left to the framing
  } cases[] = {
      {"a data line", "data: " + next + "\ndata: x", 6 + next.size() + 1},
      {"blank lines first", "\n\ndata: " + next + "\n", 2 + 6 + next.size() + 1},
      {"a CR LF line end", "data: " + next + "\r\n", 0},
      {"white space after the payload", "data: " + next + " \n", 0},
      {"a stray byte after the payload", "data: " + next + "}\n", 0},
      {"no space after data:", "data:" + next + "\n", 0},
      {"a line cut by the end of the bytes", "data: " + next, 0},
      {"another shape", "data: " + with_delta(R"({"reasoning":"two"})") + "\n", 0},
      {"a comment", ": data: " + next + "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatChunkScanner scanner;
    ChatChunk first;
    Padded shape(with_delta(R"({"content":"one"})"));
    ASSERT_TRUE(scanner.scan(shape.view(), first));
    Padded bytes(c.bytes);
    size_t taken = 0;
    const ChatChunk* chunk = scanner.scan_line(bytes.view(), taken);
    ASSERT_EQ(chunk ? taken : 0, c.taken);
    if (chunk) EXPECT_EQ(describe(*chunk), R"(content "two" reasoning - finish -)");
  }
}

namespace {

// Random streams in the shapes services send, with faults mixed in.
class StreamMaker {
 public:
  explicit StreamMaker(uint32_t seed) : rng_(seed) {}

  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    std::string head = roll(4) ? HEAD : "{" + ws();
    int n = 1 + static_cast<int>(roll(30));
    std::string last;
    for (int i = 0; i < n; i++) {
      std::string p;
      if (!last.empty() && roll(3)) {
        // The last chunk again with a new text, as most of a stream is.
        size_t open = last.find(":\"", last.find("delta"));
        size_t close = open;
        if (open != std::string::npos)
          for (close = open + 2; close < last.size() && last[close] != '"'; close++) close += last[close] == '\\';
        p = close >= last.size() ? last : last.substr(0, open + 2) + text() + last.substr(close);
      } else {
        p = chunk(head);
      }
      last = p;
      out.push_back(p);
    }
    // A third of the streams have a fault or two.
    if (roll(3) == 0)
      for (uint32_t k = 1 + roll(2); k > 0; k--) {
        std::string& p = out[roll(static_cast<uint32_t>(out.size()))];
        p = mutate(p);
      }
    return out;
  }

 private:
  uint32_t roll(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

  std::string ws() {
    // A payload is one line, so no line breaks.
    static const char* const spaces[] = {"", "", "", "", "", " ", "\t ", "  "};
    return spaces[roll(8)];
  }

  std::string text() {
    static const char* const pieces[] = {"a", " the", " file", "é", "😀", "—", "\\n", "\\\"", "\\\\", "\\/", "\\t",
                                         "\\u00e9", "{\\\"path\\\":", "42", " ", "}", "\\b", "naïve"};
    std::string s;
    for (uint32_t i = roll(5); i > 0; i--) s += pieces[roll(std::size(pieces))];
    return s;
  }

  std::string str() { return "\"" + text() + "\""; }

  std::string value(int depth) {
    static const char* const scalars[] = {"0",    "-1",   "12",    "0.5", "-0.25", "1e5", "1E-2", "123456789012345678",
                                          "1234567890123456789", "18446744073709551616", "-0", "true", "false", "null"};
    switch (depth > 3 ? 0 : roll(6)) {
      case 0: return scalars[roll(std::size(scalars))];
      case 1: return str();
      case 2: {
        std::string s = "[" + ws();
        for (uint32_t i = roll(3); i > 0; i--) s += value(depth + 1) + (i > 1 ? "," + ws() : "");
        return s + "]";
      }
      case 3: {
        std::string s = "{";
        for (uint32_t i = roll(3); i > 0; i--) s += "\"k" + std::to_string(roll(3)) + "\":" + ws() + value(depth + 1) + (i > 1 ? "," : "");
        return s + "}";
      }
      default: return roll(2) ? str() : "null";
    }
  }

  // A member, now and then of another type than services send.
  std::string member(const char* name, const std::string& usual) {
    return std::string("\"") + name + "\"" + ws() + ":" + ws() + (roll(10) ? usual : value(0));
  }

  std::string object(std::vector<std::string> members) {
    std::shuffle(members.begin(), members.end(), rng_);
    std::string s = "{" + ws();
    for (size_t i = 0; i < members.size(); i++) s += (i ? "," + ws() : "") + members[i];
    return s + ws() + "}";
  }

  std::string call() {
    std::vector<std::string> m;
    if (roll(4)) m.push_back(member("index", std::to_string(roll(3))));
    if (roll(3) == 0) m.push_back(member("id", "\"call_" + std::to_string(roll(5)) + "\""));
    if (roll(3) == 0) m.push_back(member("type", "\"function\""));
    std::vector<std::string> fn;
    if (roll(3) == 0) fn.push_back(member("name", str()));
    if (roll(4)) fn.push_back(member("arguments", str()));
    if (roll(5)) m.push_back(member("function", object(fn)));
    return roll(12) ? object(m) : value(2);
  }

  std::string chunk(const std::string& head) {
    std::vector<std::string> delta;
    if (roll(3) == 0) delta.push_back(member("role", "\"assistant\""));
    if (roll(2)) delta.push_back(member("content", str()));
    if (roll(4) == 0) delta.push_back(member("reasoning", str()));
    if (roll(3) == 0) {
      std::string calls = "[";
      for (uint32_t i = 1 + roll(2); i > 0; i--) calls += call() + (i > 1 ? "," : "");
      delta.push_back(member("tool_calls", calls + "]"));
    }
    if (roll(15) == 0) delta.push_back(member(roll(2) ? "content" : "tool_calls", "[" + call() + "]"));  // maybe a duplicate
    static const char* const finishes[] = {"null", "null", "null", "\"stop\"", "\"length\"", "\"tool_calls\""};
    std::string choice = object({member("index", "0"), member("delta", object(delta)), member("logprobs", "null"),
                                 member("finish_reason", finishes[roll(std::size(finishes))])});
    std::string choices = roll(15) ? "[" + choice + (roll(10) ? "" : "," + value(1)) + "]" : value(1);
    std::string rest = "\"choices\":" + ws() + choices;
    if (roll(20) == 0) rest += ",\"usage\":{\"prompt_tokens\":" + std::to_string(roll(100)) + ",\"completion_tokens\":3}";
    if (roll(20) == 0) rest += ",\"usage\":" + value(2);
    if (roll(40) == 0) rest += ",\"error\":" + (roll(4) ? std::string("null") : value(1));
    return head + rest + ws() + "}";
  }

  std::string mutate(std::string p) {
    static const char bytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'a', ' ', '\x01', '\x7f', '\x80', '\xc3', '\xe2', '\xed', '\xff'};
    size_t at = roll(static_cast<uint32_t>(p.size()) + 1);
    char b = bytes[roll(std::size(bytes))];
    switch (roll(3)) {
      case 0: if (at < p.size()) p[at] = b; break;
      case 1: if (at < p.size()) p.erase(at, 1); break;
      default: p.insert(at, 1, b); break;
    }
    return p;
  }

  std::mt19937 rng_;
};

struct Outcome {
  std::string result;  // the reply, or the failure's kind and text
  std::vector<std::string> events;
};

// The event stream of `payloads`, mostly framed as the services frame it;
// `seed` picks other framings (no space or two after "data:", white space or
// stray bytes after the payload, CR LF line ends, comment and event lines,
// runs of blank lines, lines that only look like data), the size of the
// reads and whether they are lent or copied.
Outcome read_stream(const std::vector<std::string>& payloads, uint32_t seed) {
  std::mt19937 rng(seed);
  auto roll = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::string stream;
  for (const auto& p : payloads) {
    if (roll(8) == 0) {
      static const char* const others[] = {": keep-alive\n", "event: chunk\n", "\n\n", "id: 7\r\n"};
      stream += others[roll(std::size(others))];
    }
    static const char* const starts[] = {"data:", "data:  ", "data:\t", " data: ", "Data: ", "\rdata: "};
    static const char* const ends[] = {"\n", "\r\n\r\n", " \n\n", "\n\n\n", "x\n\n", "}\n\n", "\r\r\n"};
    stream += (roll(6) ? "data: " : starts[roll(std::size(starts))]) + p + (roll(6) ? "\n\n" : ends[roll(std::size(ends))]);
  }
  stream += "data: [DONE]\n\n";
  static const size_t reads[] = {4096, 4096, 1, 7, 64, 300};
  // Read as an HTTP stream lends its bytes, or copied through a buffer.
  Lending lending = roll(3) ? Lending::yes : Lending::no;
  PieceSource source(brinvel::testing::split_every(stream, reads[roll(std::size(reads))]), {}, lending);
  BufferedReader reader(source, roll(2) ? BufferedReader::DEFAULT_CAPACITY : 512);
  Recorder rec;
  auto r = read_chat_completions_events(reader, rec.callback());
  Outcome out{.events = rec.events};
  if (r) {
    out.result = dump_compact(json{{"content", r->content}, {"stop", r->stop_reason}, {"usage", r->usage}});
  } else {
    // The parsers' messages name byte positions, which the added member moves.
    out.result = r.error().starts_with("bad event: ") ? "bad event" : r.error();
  }
  return out;
}

// The same chunk for the general reader alone: a first member named "x"
// through an escape changes nothing for it, and the scanner leaves every
// chunk with an escaped member name to it.
std::string for_general_reader(const std::string& p) {
  if (!p.starts_with('{')) return p;
  std::string_view rest = std::string_view(p).substr(1);
  bool empty = trim(rest).starts_with('}');
  return "{\"\\u0078\":0" + std::string(empty ? "" : ",") + std::string(rest);
}

}  // namespace

// Streams read with the scanner give exactly what the general reader gives:
// the reply, every event and every failure. The scanner with its memory of the
// last chunk's shape also reads each chunk as a fresh scanner does.
TEST(ChatChunkScanner, StreamsReadAsTheGeneralReaderReadsThem) {
  size_t payloads = 0, scanned = 0, failures = 0;
  for (uint32_t seed = 1; seed <= 1500; seed++) {
    SCOPED_TRACE(seed);
    std::vector<std::string> stream = StreamMaker(seed).payloads();
    std::vector<std::string> general;
    for (const auto& p : stream) general.push_back(for_general_reader(p));
    Outcome fast = read_stream(stream, seed), reference = read_stream(general, seed);
    ASSERT_EQ(fast.result, reference.result) << "first payloads: " << stream[0];
    ASSERT_EQ(fast.events, reference.events);
    failures += !fast.result.starts_with("{");

    ChatChunkScanner scanner;
    for (const auto& p : stream) {
      std::string with_memory = scan(scanner, p);
      ASSERT_EQ(with_memory, scan(p)) << p;
      payloads++;
      scanned += with_memory != "declined";
    }
  }
  // Both kinds of stream are common enough to matter.
  EXPECT_GT(scanned, payloads / 2);
  EXPECT_GT(failures, 100u);
  EXPECT_GT(1500 - failures, 500u);
}
