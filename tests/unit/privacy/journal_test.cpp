/*
 * Pins down the deletion journal's byte format and the rules for the file that holds it. The
 * format tests need no directory: they build signed texts, some by hand through signedOf, and pass
 * them to openJournal under kKey. The file tests run on the PrivacyTest fixture, where
 * writeProtectedFile and readProtectedFile act on a real path. An Error converts to true when it
 * carries a failure, so ASSERT_FALSE on a call means that it succeeded.
 */
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "privacy/errors.hpp"
#include "base/protected_file.hpp"
#include "privacy_fixture.hpp"

namespace velmora::test {
namespace {

using namespace privacy;

// A journal file carrying exactly these payload bytes, signed with kKey.
std::string signedOf(const std::string& payload) {
  // Signing whatever it is given lets a test get past the signature check and reach the checks on
  // the payload behind it.
  return encodeSignedJournal({base64Encode(payload), hexEncode(journalMac(kKey, payload))});
}

TEST(JournalFormat, LabelsAndBytesAreFixed) {
  // Journals written by one installation are read by another: the labels and
  // the layout are part of the file format.
  const std::string label("velmora-privacy-journal-mac1\0", 29);
  // The explicit length 26 counts 25 visible characters and the NUL after them; without it the
  // string would end before the NUL and the MAC would differ. The 29 above works the same way.
  const std::string emailLabel("velmora-deleted-email-v01\0", 26);
  EXPECT_EQ(journalMac(kKey, "x"), hmacSha256(kKey, label + "x"));
  EXPECT_EQ(emailMac(kKey, "ann@example.com"),
            hexEncode(hmacSha256(kKey, emailLabel + "ann@example.com")));
  // The address is hashed as spelled, so whoever compares two MACs has to settle upper and lower
  // case beforehand.
  EXPECT_NE(emailMac(kKey, "ann@example.com"), emailMac(kKey, "ANN@example.com"));

  DeletionJournal j;
  j.updatedAt = 5;
  j.lastDeletedAt = 5;
  j.events.push_back({"u_a", std::string(64, 'f'), 5});
  const std::string payload = encodeJournal(j);
  EXPECT_EQ(payload, R"({"version":1,"updated_at":5,"last_deleted_at":5,"events":[{"user_id":"u_a",)"
                     R"("email_hmac":")" + std::string(64, 'f') + R"(","deleted_at":5}]})");
  EXPECT_EQ(encodeJournal(DeletionJournal{}),
            R"({"version":1,"updated_at":0,"last_deleted_at":0,"events":[]})");
  EXPECT_EQ(signJournal(kKey, j), R"({"payload":")" + base64Encode(payload) +
                                      R"(","signature":")" +
                                      hexEncode(journalMac(kKey, payload)) + "\"}");
  auto back = openJournal(kKey, signJournal(kKey, j));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(encodeJournal(back.value()), payload);
}

TEST(JournalFormat, SignatureCoversTheCarriedBytes) {
  // Same journal, other spelling: white space and an unknown member. Signed
  // as carried, it is accepted without being serialised again.
  const std::string payload =
      R"({ "version": 1, "extra": true, "updated_at": 7, "last_deleted_at": 7, "events": null })";
  auto j = openJournal(kKey, signedOf(payload));
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ(j->lastDeletedAt, 7);
  EXPECT_TRUE(j->events.empty());
}

TEST(JournalFormat, MalformedFilesAreRefused) {
  DeletionJournal j;
  j.events.push_back({"u_a", std::string(64, 'f'), 5});
  const std::string good = signJournal(kKey, j);
  auto parsed = parseSignedJournal(good);
  ASSERT_TRUE(parsed.ok());
  const SignedJournal s = parsed.value();
  // Swaps one character for another that keeps the text decodable: index 10 becomes 'Q', or 'R' if
  // it was 'Q' already. The change therefore reaches the signature comparison instead of failing
  // as bad base64.
  auto with = [](std::string text, std::size_t at, char c) {
    text[at] = text[at] == c ? static_cast<char>(c + 1) : c;
    return text;
  };
  // An odd-length, non-hex or missing signature counts as an integrity failure, not as a parse
  // error. A missing version is not taken as 1, although a default DeletionJournal is encoded with
  // 1.
  struct Case {
    const char* name;
    std::string file;
    Error want;  // empty: any error that is none of the sentinels
  } cases[] = {
      {"payload changed by one character",
       encodeSignedJournal({with(s.payload, 10, 'Q'), s.signature}), ErrJournalIntegrity},
      {"signature changed by one character",
       encodeSignedJournal({s.payload, with(s.signature, 20, '0')}), ErrJournalIntegrity},
      {"odd-length signature",
       encodeSignedJournal({s.payload, s.signature.substr(1)}), ErrJournalIntegrity},
      {"signature not hex",
       encodeSignedJournal({s.payload, "zz" + s.signature.substr(2)}), ErrJournalIntegrity},
      {"signature missing", encodeSignedJournal({s.payload, ""}), ErrJournalIntegrity},
      {"signed with another key", signJournal(std::string(32, 'x'), j), ErrJournalIntegrity},
      {"version 2", signedOf(R"({"version":2,"updated_at":0,"last_deleted_at":0,"events":[]})"),
       ErrUnknownJournal},
      {"version missing", signedOf(R"({"updated_at":0,"events":[]})"), ErrUnknownJournal},
      {"payload not base64", encodeSignedJournal({"!!!!", s.signature}), Error()},
      {"not JSON", "{\"payload\":", Error()},
      {"not an object", "[]", Error()},
      {"payload of the wrong type", R"({"payload":1,"signature":""})", Error()},
      {"signed payload not JSON", signedOf("{"), Error()},
      {"event of the wrong shape", signedOf(R"({"version":1,"events":[{"deleted_at":"5"}]})"),
       Error()},
  };
  for (const auto& c : cases) {
    auto got = openJournal(kKey, c.file);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.want) {
      EXPECT_TRUE(got.error().is(c.want)) << c.name << ": " << got.error().text();
    } else {
      // A plain parse error must not pass for a sentinel, since is() is how the causes are told
      // apart.
      for (const Error& e : {ErrJournalIntegrity, ErrUnknownJournal, ErrUnsafeJournal}) {
        EXPECT_FALSE(got.error().is(e)) << c.name << ": " << got.error().text();
      }
    }
  }
}

class ProtectedFile : public PrivacyTest {};

TEST_F(ProtectedFile, WrittenOwnerOnlyInOneStepWithoutLeftovers) {
  const std::string path = journalPath();
  ::umask(0);
  // With the umask at 0 the mode comes from the writer alone. The second write has to replace an
  // existing file, not merely create one.
  ASSERT_FALSE(writeProtectedFile(path, "first"));
  ASSERT_FALSE(writeProtectedFile(path, "second"));
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(path), "second");
  EXPECT_TRUE(strayFiles().empty());

  // A directory that is gone: the error, and nothing left behind.
  EXPECT_TRUE(writeProtectedFile(dir_.file("nowhere/file"), "x"));
}

// configure() does the sweeping. The first file has the prefix and is regular, so it goes; the
// link has the prefix but is no regular file, and notes.txt lacks the prefix.
TEST_F(ProtectedFile, TemporariesOfAKilledWriteAreSweptAtStart) {
  writeFile(journalDir() + "/.privacy-0123456789abcdef01234567", "half");
  writeFile(journalDir() + "/notes.txt", "operator's");
  ::symlink("/etc/hostname", (journalDir() + "/.privacy-link").c_str());
  ASSERT_FALSE(configure());
  // Only the writer's own regular files go.
  auto left = strayFiles();
  // Directory order is unspecified; sorting puts '.' (0x2E) before 'n' (0x6E).
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".privacy-link", "notes.txt"}));
}

TEST_F(ProtectedFile, OnlyOwnerOnlyRegularFilesWithinTheLimitAreRead) {
  const std::string path = journalPath();
  const Error unsafe = Error::make("unsafe");
  auto read = [&](std::uintmax_t limit) { return readProtectedFile(path, limit, unsafe); };

  // Absence is a success with an empty optional, which keeps it apart from a file that is refused.
  auto absent = read(10);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value().has_value());

  writeFile(path, "0123456789");
  auto exact = read(10);
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(*exact.value(), "0123456789");
  // The limit is inclusive: ten bytes pass at 10 and are refused at 9, not cut short.
  EXPECT_TRUE(read(9).error().is(unsafe));

  writeFile(path, "x", 0640);
  EXPECT_TRUE(read(10).error().is(unsafe));
  writeFile(path, "x", 0604);
  EXPECT_TRUE(read(10).error().is(unsafe));

  // A link to a good file, and a link to nothing.
  writeFile(dir_.file("target"), "x");
  ::unlink(path.c_str());
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), path.c_str()), 0);
  EXPECT_TRUE(read(10).error().is(unsafe));
  ::unlink(path.c_str());
  // A dangling link counts as unsafe; treated as absent it would look like a missing journal.
  ASSERT_EQ(::symlink(dir_.file("missing").c_str(), path.c_str()), 0);
  EXPECT_TRUE(read(10).error().is(unsafe));
  ::unlink(path.c_str());

  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_TRUE(read(10).error().is(unsafe));
  ::rmdir(path.c_str());
  // An ordinary blocking open of a FIFO for reading waits for a writer, so a reader that opened
  // the path that way would hang here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(read(10).error().is(unsafe));
}

}  // namespace
}  // namespace velmora::test
