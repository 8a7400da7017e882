/*
 * Follows a target list from raw bytes to parsed targets. A source function or an opened file
 * feeds TargetListReader, whose next() hands out numbered lines without comments and blanks;
 * parseTargetLine then turns one such line into host, port and options, or into an error naming
 * the line. The helpers flatten results to short strings, so successes and failures can be
 * compared in the same tables. A read failure is reported once, after which the list counts as
 * ended.
 */
#include "cli/targets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace chainpeek::cli {
namespace {

// "host|port|ip|starttls|servername", or the error text.
std::string describe(const Result<TargetSpec>& r) {
  // Errors come back as their bare text, so a table row can expect either outcome in the same
  // column.
  if (!r) return r.error().text;
  return r->host + "|" + std::to_string(r->port) + "|" + r->ip + "|" + r->starttls + "|" + r->serverName;
}

TEST(TargetLine, Forms) {
  struct Case {
    const char* text;
    const char* runStarttls;
    std::string expected;
  };
  // The port is the written one, else that of the line's -starttls, else that of the run's, else
  // 443: with smtp for the run, a line saying imap gets 143. The brackets of an IPv6 address are
  // not part of the host, but without them its colons cannot be told from a port's. Ports are bare
  // digits from 1 to 65535, so +443 is refused here although parseInteger takes it. Even -h is an
  // undefined flag on a target line.
  const Case cases[] = {
      {"example.test", "", "example.test|443|||"},
      {"example.test:8443", "", "example.test|8443|||"},
      {"127.0.0.1:1", "", "127.0.0.1|1|||"},
      {"[2001:db8::1]:993 -starttls imap", "", "2001:db8::1|993||imap|"},
      {"[::1]", "", "::1|443|||"},
      // A missing port is the protocol's: the line's, else the run's.
      {"[::1] -starttls smtp", "", "::1|25||smtp|"},
      {"mail.test", "smtp", "mail.test|25||smtp|"},
      {"mail.test -starttls imap", "smtp", "mail.test|143||imap|"},
      {"mail.test:2525", "smtp", "mail.test|2525||smtp|"},
      {"mail.test\t-starttls=pop3  -servername www.test -ip 127.0.0.2", "",
       "mail.test|110|127.0.0.2|pop3|www.test"},
      {"mail.test --ip 127.0.0.3", "", "mail.test|443|127.0.0.3||"},
      {"ldap.test -starttls ldap", "", "ldap.test|389||ldap|"},

      {"2001:db8::1", "", "targets line 7: address 2001:db8::1: too many colons in address"},
      {"[::1", "", "targets line 7: address [::1: missing ']' in address"},
      {"[::1]x", "", "targets line 7: address [::1]x: missing port in address"},
      {"[a]b]", "", "targets line 7: address [a]b]: unexpected '[' or ']' in address"},
      {"a]", "", "targets line 7: address a]: unexpected '[' or ']' in address"},
      {":443", "", "targets line 7: address :443: missing host"},
      {"[]", "", "targets line 7: address []: missing host"},
      {"example.test:", "", "targets line 7: invalid port \"\""},
      {"example.test:https", "", "targets line 7: invalid port \"https\""},
      {"example.test:0", "", "targets line 7: invalid port \"0\""},
      {"example.test:65536", "", "targets line 7: invalid port \"65536\""},
      {"example.test:+443", "", "targets line 7: invalid port \"+443\""},
      {"example.test -port 25", "", "targets line 7: flag provided but not defined: -port"},
      {"example.test -ldap", "", "targets line 7: flag provided but not defined: -ldap"},
      {"example.test -h", "", "targets line 7: flag provided but not defined: -h"},
      {"example.test -starttls", "", "targets line 7: flag needs an argument: -starttls"},
      {"example.test -starttls gopher", "",
       "targets line 7: invalid value \"gopher\" for flag -starttls: not one of smtp, imap, pop3, ftp, xmpp, "
       "postgres or ldap"},
      {"example.test other.test", "", "targets line 7: unexpected text \"other.test\""},
      {"example.test -ip 127.0.0.1 -- -x", "", "targets line 7: unexpected text \"-x\""},
      {"-starttls smtp example.test", "", "targets line 7: the line must start with the target, not with \"-starttls\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The 7 is the line number that the expected error texts repeat.
    auto spec = parseTargetLine(TargetLine{7, c.text, false}, TargetDefaults{c.runStarttls});
    EXPECT_EQ(describe(spec), c.expected);
    if (spec) {
      EXPECT_EQ(spec->line, 7);
    }
  }
  // The text is empty here, yet the complaint is about length: the mark set by the reader decides,
  // not the text.
  EXPECT_EQ(describe(parseTargetLine(TargetLine{12, "", true}, {})), "targets line 12: longer than 4096 bytes");
}

// A source that hands out the text in pieces of at most `step` bytes, as a
// pipe may.
TargetListReader::Source piecesOf(const std::string& text, size_t step) {
  // The position is shared because the lambda cannot change its own by-value captures, and copies
  // of the source must advance together. The text is captured by value, since callers may pass a
  // temporary string.
  auto pos = std::make_shared<size_t>(0);
  return [text, step, pos](char* buffer, size_t size) -> ssize_t {
    // At the end of the text this is 0, which the reader takes as the end of input, as with
    // read(). Eleven bytes with a step of 4 come out as 4, 4, 3, 0.
    size_t n = std::min({size, step, text.size() - *pos});
    std::memcpy(buffer, text.data() + *pos, n);
    *pos += n;
    return static_cast<ssize_t>(n);
  };
}

// "N:text" per target line, "N:<too long>", and "error: ..." at the end when
// reading failed.
std::vector<std::string> readAll(TargetListReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    // Three answers are possible: an error, a line, or success holding nothing, which is the end.
    // The error has to be ruled out before the inner optional is looked at.
    auto line = reader.next();
    if (!line) {
      out.push_back("error: " + line.error().text);
      break;
    }
    if (!*line) break;
    out.push_back(std::to_string((*line)->number) + ":" + ((*line)->tooLong ? "<too long>" : (*line)->text));
  }
  // Once ended, it stays ended.
  auto after = reader.next();
  // This holds after a read error too: the next call reports a plain end rather than the same
  // error again.
  EXPECT_TRUE(after.ok() && !*after);
  return out;
}

TEST(TargetList, LinesAreCountedAcrossCommentsBlanksAndLineEnds) {
  const std::string longest(kMaxTargetLineLength, 'a');
  const std::string list = "\xEF\xBB\xBF# fleet\r\n"  // 1: the mark, then a comment
                           "\r\n"                       // 2
                           "one.test\r\n"               // 3
                           "  \t \n"                    // 4
                           "   # indented comment\n"    // 5
                           "  two.test:25  -starttls smtp \t\r\n"  // 6
                           + longest + "\r\n"           // 7: exactly the limit, with CR LF
                           + longest + "b\n"            // 8: one over
                           + std::string(100000, 'x') + "\n"  // 9: far over, never kept
                           "\xEF\xBB\xBFthree.test\n"   // 10: a mark only counts at the start
                           "last.test";                 // 11: no line end
  const std::vector<std::string> expected = {
      "3:one.test", "6:two.test:25  -starttls smtp", "7:" + longest, "8:<too long>", "9:<too long>",
      "10:\xEF\xBB\xBFthree.test", "11:last.test"};
  // Single bytes split the leading mark and each CR LF across reads, 4097 is one more than the
  // longest line, and the last step exceeds the whole list, leaving only the reader's buffer as a
  // bound.
  for (size_t step : {size_t{1}, size_t{2}, size_t{4097}, size_t{1} << 20}) {
    SCOPED_TRACE(step);
    TargetListReader reader(piecesOf(list, step), "list");
    EXPECT_EQ(readAll(reader), expected);
  }
  // Empty lists, and lists of nothing but skipped lines.
  for (const char* nothing : {"", "\xEF\xBB\xBF", "\n\n# only\r\n", "\xEF\xBB"}) {
    // With one byte per read, the start of a mark has to be held back until the next bytes decide;
    // if the input ends first, the held bytes are text after all.
    TargetListReader reader(piecesOf(nothing, 1), "list");
    std::vector<std::string> lines = readAll(reader);
    // Half a mark is a line of its own.
    const bool halfMark = std::string(nothing) == "\xEF\xBB";
    EXPECT_EQ(lines, halfMark ? std::vector<std::string>{"1:\xEF\xBB"} : std::vector<std::string>{});
  }
}

TEST(TargetList, ReadErrorEndsTheList) {
  int calls = 0;
  TargetListReader reader(
      [&calls](char* buffer, size_t) -> ssize_t {
        // The 11 bytes are one whole line and the start of another. The partial "b.te" must not
        // come out as a target, since it would name a different host.
        if (calls++ == 0) {
          std::memcpy(buffer, "a.test\nb.te", 11);
          return 11;
        }
        // Set before returning -1, because the reader words its message from errno.
        errno = EIO;
        return -1;
      },
      "hosts.txt");
  EXPECT_EQ(readAll(reader), (std::vector<std::string>{"1:a.test", "error: read hosts.txt: input/output error"}));
}

TEST(TargetList, FileIsCountedInAPassOfItsOwn) {
  testing::TempDir tmp("targets");
  ASSERT_TRUE(tmp.ok());
  const std::string path =
      tmp.write("hosts.txt", "# three targets, one of them malformed\na.test\n\nb.test:x\n" +
                                 std::string(5000, 'c') + "\n");
  auto list = openTargetList(path);
  ASSERT_TRUE(list.ok()) << list.error().text;
  // The malformed line and the overlong one count as targets; the comment and the blank line do
  // not.
  EXPECT_EQ((*list)->countTargets(), 3);
  // The count left the reading position where it was.
  EXPECT_EQ(readAll((*list)->reader()), (std::vector<std::string>{"2:a.test", "4:b.test:x", "5:<too long>"}));

  auto missing = openTargetList(tmp.path() + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + tmp.path() + "/absent: no such file or directory");

  // A directory opens, then fails to read; it is not a regular file to count.
  auto directory = openTargetList(tmp.path());
  ASSERT_TRUE(directory.ok());
  // No number at all, which a caller has to keep apart from a count of zero.
  EXPECT_EQ((*directory)->countTargets(), std::nullopt);
  EXPECT_EQ(readAll((*directory)->reader()),
            std::vector<std::string>{"error: read " + tmp.path() + ": is a directory"});
}

}  // namespace
}  // namespace chainpeek::cli
