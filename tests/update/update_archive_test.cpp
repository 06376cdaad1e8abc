/*
 * Checks the update feed parser and the archive checks. parseAppcast keeps only well-formed items
 * whose archive lies on the site's own origin, and throws on feeds that are not RSS, declare
 * entities, have an external or UTF-16 document type, or exceed kAppcastMaxBytes. newestItem picks
 * the highest numeric version. verifyUpdateArchive checks an archive's length and signature
 * against a key. unpackUpdateArchive unpacks a single top folder, keeping modes without the
 * set-user bit, and refuses any entry, link or hard link that leads outside that folder. The
 * archives are built from entry lists by makeArchive and written into a temporary home.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/files.h"
#include "support/temp_home.h"
#include "runtime/url.h"
#include "update/appcast.h"
#include "update/update_archive.h"
#include "update_fixtures.h"

namespace veltrane {
namespace {

using testing::ArchiveEntry;
using K = ArchiveEntry::Kind;

// Of seven items only versions 9 and 10 parse, and 10 is the newest.
TEST(Appcast, TheHighestVersionWinsAndItemsThatDoNotParseAreSkipped) {
  std::string xml =
      "<rss version=\"2.0\" xmlns:veltrane=\"https://veltrane.app/xml/update\" xmlns:other=\"urn:other\"><channel>"
      "<item><veltrane:version>9</veltrane:version><veltrane:shortVersionString>1.0</veltrane:shortVersionString>"
      "<enclosure url=\"https://h/a9.tar.xz\" length=\"5\" type=\"application/x-xz\" veltrane:edSignature=\"c2ln\"/></item>"
      "<item><veltrane:version>10</veltrane:version><veltrane:shortVersionString>1.1</veltrane:shortVersionString>"
      "<enclosure url=\"https://h/a10.tar.xz\" length=\"7\" type=\"application/x-xz\" veltrane:edSignature=\"c2ln\"/></item>"
      // Each of these is skipped: no signature, a version that is no number,
      // the version in another namespace, a length that is no number, no address.
      "<item><veltrane:version>11</veltrane:version><enclosure url=\"https://h/a\" length=\"1\"/></item>"
      "<item><veltrane:version>12b</veltrane:version><enclosure url=\"https://h/a\" length=\"1\" veltrane:edSignature=\"x\"/></item>"
      "<item><other:version>13</other:version><enclosure url=\"https://h/a\" length=\"1\" veltrane:edSignature=\"x\"/></item>"
      "<item><veltrane:version>14</veltrane:version><enclosure url=\"https://h/a\" length=\"-1\" veltrane:edSignature=\"x\"/></item>"
      "<item><veltrane:version>15</veltrane:version><enclosure url=\"file:///etc/passwd\" length=\"1\" veltrane:edSignature=\"x\"/></item>"
      "</channel></rss>";
  // The site address gives the origin that each enclosure URL must match.
  auto items = parseAppcast(xml, *Url::parse("https://h"));
  ASSERT_EQ(items.size(), 2u);
  auto newest = newestItem(items);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->version, "10");
  EXPECT_EQ(newest->shortVersion, "1.1");
  EXPECT_EQ(newest->url, "https://h/a10.tar.xz");
  EXPECT_EQ(newest->length, 7u);
  EXPECT_EQ(newest->edSignature, "c2ln");
  // An empty list has no newest item.
  EXPECT_FALSE(newestItem({}));
}

// Builds a one-item feed with the prologue before the rss element; the length and signature are
// fixed, so only the version and URL vary.
std::string feedWith(const std::string& prologue, const std::string& version, const std::string& url = "https://h/a") {
  return prologue + "<rss xmlns:veltrane=\"https://veltrane.app/xml/update\"><channel><item><veltrane:version>" + version +
         "</veltrane:version><enclosure url=\"" + url +
         "\" length=\"1\" veltrane:edSignature=\"x\"/></item></channel></rss>";
}

TEST(Appcast, AFeedThatIsNotAnRssDocumentOrDeclaresEntitiesOrIsTooLongIsAnError) {
  auto site = *Url::parse("https://h");
  // Baseline: a plain feed gives one item, so each refusal below comes from the part that case
  // adds.
  ASSERT_EQ(parseAppcast(feedWith("", "7"), site).size(), 1u);
  std::string kilobyte(1024, 'x');
  std::string tenKilobytes;
  for (int i = 0; i < 10; ++i) tenKilobytes += kilobyte;
  std::string manyReferences;
  // 2000 references to a 10,240-byte entity would expand to 20,480,000 bytes.
  for (int i = 0; i < 2000; ++i) manyReferences += "&e;";
  std::string laughs = "<!DOCTYPE rss [<!ENTITY l0 \"ha\">";
  // l0 is "ha" and each further entity holds ten references to the one before it, so &l12; would
  // expand to 10^12 copies of "ha".
  for (int i = 1; i <= 12; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      std::string refs;
      for (int k = 0; k < 10; ++k) refs += "&l" + std::to_string(i - 1) + ";";
      return refs;
    }() + "\">";
  laughs += "]>";
  // The comment holds kAppcastMaxBytes spaces plus seven bytes of delimiters, so the feed is
  // surely over the limit.
  std::string padding = "<!--" + std::string(kAppcastMaxBytes, ' ') + "-->";
  std::u16string wide = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><!DOCTYPE rss [<!ENTITY e \"7\">]><rss/>";
  // Little-endian UTF-16: the byte-order mark FF FE, then each char16_t as its low byte followed
  // by its high byte, so the entity declaration appears only in that encoding.
  std::string utf16("\xff\xfe", 2);
  for (char16_t c : wide) utf16 += std::string{static_cast<char>(c & 0xff), static_cast<char>(c >> 8)};
  struct Case {
    const char* what;
    std::string feed;
  } cases[] = {
      {"empty", ""},
      {"no XML", "not xml"},
      {"another document", "<html><body/></html>"},
      {"one entity referenced many times", feedWith("<!DOCTYPE rss [<!ENTITY e \"" + tenKilobytes + "\">]>", manyReferences)},
      {"nested entities", feedWith(laughs + "\n", "&l12;")},
      {"an external entity", feedWith("<!DOCTYPE rss [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>", "&e;")},
      {"a parameter entity", feedWith("<!DOCTYPE rss [<!ENTITY % p SYSTEM \"file:///etc/hostname\"> %p;]>", "7")},
      {"an external document type", feedWith("<!DOCTYPE rss SYSTEM \"file:///etc/hostname\">", "7")},
      {"a document type in UTF-16", utf16},
      {"a feed longer than the limit", feedWith(padding, "7")},
  };
  // Each of these throws runtime_error; none returns an empty list.
  for (const auto& c : cases) EXPECT_THROW(parseAppcast(c.feed, site), std::runtime_error) << c.what;
}

TEST(Appcast, OnlyArchivesOnTheSitesOwnOriginAreTaken) {
  // The shipped form of the site address: https, no port.
  auto site = *Url::parse("https://veltrane.app");
  // Scheme, host and port must match exactly: http, port 8443, another host, a host that merely
  // begins with the site's name, and a subdomain each yield no item.
  struct Case {
    std::string url;
    bool taken;
  } cases[] = {
      {"https://veltrane.app/Veltrane-7.tar.xz", true},
      {"http://veltrane.app/Veltrane-7.tar.xz", false},
      {"https://veltrane.app:8443/Veltrane-7.tar.xz", false},
      {"https://downloads.example/Veltrane-7.tar.xz", false},
      {"https://veltrane.app.example/Veltrane-7.tar.xz", false},
      {"https://www.veltrane.app/Veltrane-7.tar.xz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAppcast(feedWith("", "7", c.url), site).size(), c.taken ? 1u : 0u) << c.url;
}

class UpdateArchiveTest : public ::testing::Test {
 protected:
  // Writes the bytes to a file under the temporary home and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto file = home.path() / name;
    testing::writeTextFile(file, bytes);
    return file;
  }
  testing::TempHome home;
};

TEST_F(UpdateArchiveTest, OnlyTheRightLengthAndTheTestKeysSignatureOfTheBytesPass) {
  std::string bytes = "archive bytes";
  auto file = write("a.tar.xz", bytes);
  auto key = testing::testUpdatePublicKeyBytes();
  std::string good = testing::signWithTestKey(bytes);
  EXPECT_TRUE(verifyUpdateArchive(file, bytes.size(), good, key).ok());
  struct Case {
    const char* what;
    std::uint64_t length;
    std::string signature;
  } cases[] = {
      {"a longer length", bytes.size() + 1, good},
      {"a shorter length", bytes.size() - 1, good},
      {"another file's signature", bytes.size(), testing::signWithTestKey("other bytes")},
      {"no signature", bytes.size(), ""},
      {"a signature that is no base64", bytes.size(), "!!"},
  };
  for (const auto& c : cases) EXPECT_FALSE(verifyUpdateArchive(file, c.length, c.signature, key).ok()) << c.what;
  auto otherKey = key;
  // Flipping the lowest bit of the first byte turns it into another key.
  otherKey[0] ^= 1;
  EXPECT_FALSE(verifyUpdateArchive(file, bytes.size(), good, otherKey).ok()) << "another key";
  EXPECT_TRUE(decodeUpdateKey(testing::testUpdatePublicKey()));
  // A base64 text much shorter than the test key's does not decode to a key.
  EXPECT_FALSE(decodeUpdateKey("c2hvcnQ="));
}

TEST_F(UpdateArchiveTest, AGoodArchiveUnpacksWithItsModesAndLinksWithin) {
  // A top folder, a subfolder, a set-user executable (04755), a relative symlink and a hard link
  // to the executable.
  auto archive = write("good.tar.xz", testing::makeArchive({
                                          {"Veltrane", K::folder, "", 0755},
                                          {"Veltrane/bin", K::folder, "", 0755},
                                          {"Veltrane/bin/veltrane", K::file, "#!/bin/sh\n", 04755},
                                          {"Veltrane/lib", K::symlink, "bin"},
                                          {"Veltrane/bin/again", K::hardlink, "Veltrane/bin/veltrane"},
                                      }));
  auto into = home.path() / "into";
  std::filesystem::create_directory(into);
  // The last argument names the one top folder the archive may hold.
  auto unpacked = unpackUpdateArchive(archive, into, "Veltrane");
  ASSERT_TRUE(unpacked.ok()) << unpacked.reason();
  auto program = into / "Veltrane" / "bin" / "veltrane";
  EXPECT_EQ(readFile(program), "#!/bin/sh\n");
  // Executable, but no set-user bit from an archive.
  EXPECT_EQ(std::filesystem::status(program).permissions(), static_cast<std::filesystem::perms>(0755));
  // The symlink keeps its relative target, and the hard link reads the same bytes as its target.
  EXPECT_EQ(std::filesystem::read_symlink(into / "Veltrane" / "lib"), "bin");
  EXPECT_EQ(readFile(into / "Veltrane" / "bin" / "again"), "#!/bin/sh\n");
}

TEST_F(UpdateArchiveTest, EntriesThatLeadOutOfTheFolderAreRefusedAndWriteNothingOutside) {
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
  } cases[] = {
      {"a ../ path", {{"Veltrane", K::folder}, {"Veltrane/../outside", K::file, "x"}}},
      {"an absolute path", {{"/tmp/outside", K::file, "x"}}},
      {"a second top folder", {{"Veltrane", K::folder}, {"Other/outside", K::file, "x"}}},
      {"a link up and out", {{"Veltrane", K::folder}, {"Veltrane/out", K::symlink, "../../outside"}}},
      {"an absolute link", {{"Veltrane", K::folder}, {"Veltrane/out", K::symlink, "/etc"}}},
      {"links that lead out together",
       {{"Veltrane", K::folder}, {"Veltrane/a", K::symlink, "."}, {"Veltrane/b", K::symlink, "a/.."}}},
      {"a write through a link",
       {{"Veltrane", K::folder}, {"Veltrane/a", K::symlink, "."}, {"Veltrane/a/../outside", K::file, "x"}}},
      {"a hard link to a file outside", {{"Veltrane", K::folder}, {"Veltrane/h", K::hardlink, "../outside"}}},
      {"a FIFO", {{"Veltrane", K::folder}, {"Veltrane/f", K::fifo}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = write("bad.tar.xz", testing::makeArchive(c.entries));
    auto parent = home.path() / "parent";
    // The parent is removed and recreated for each case, so an "outside" file left by an earlier
    // case cannot be mistaken for one written by this case.
    std::filesystem::remove_all(parent);
    auto into = parent / "into";
    std::filesystem::create_directories(into);
    EXPECT_FALSE(unpackUpdateArchive(archive, into, "Veltrane").ok());
    EXPECT_FALSE(std::filesystem::exists(parent / "outside"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/outside"));
  }
}

// The path check comes before the unpacking library's own refusal of "..",
// and does not lean on it: each such entry is refused by name, before
// anything is written for it.
TEST_F(UpdateArchiveTest, APathWithADotDotPartIsRefusedByName) {
  // One path leads out, one stays inside after resolving, and one ends in ".."; each is refused by
  // name, whatever its resolved place.
  for (std::string path : {"Veltrane/../outside", "Veltrane/bin/../inside", "Veltrane/bin/.."}) {
    SCOPED_TRACE(path);
    auto archive = write("dots.tar.xz", testing::makeArchive({{"Veltrane", K::folder}, {"Veltrane/bin", K::folder}, {path, K::file, "x"}}));
    auto into = home.path() / "dots";
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    auto unpacked = unpackUpdateArchive(archive, into, "Veltrane");
    ASSERT_FALSE(unpacked.ok());
    // The reason quotes the entry's path as it stands in the archive.
    EXPECT_EQ(unpacked.reason(), "The update archive has an entry outside its folder: " + path);
    // No "inside" file shows that nothing was written for the refused entry.
    EXPECT_FALSE(std::filesystem::exists(into / "Veltrane" / "inside"));
  }
}

}  // namespace
}  // namespace veltrane
