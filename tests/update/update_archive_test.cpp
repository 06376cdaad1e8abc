#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/files.h"
#include "support/temp_home.h"
#include "update/appcast.h"
#include "update/update_archive.h"
#include "update_fixtures.h"

namespace veltrane {
namespace {

using testing::ArchiveEntry;
using K = ArchiveEntry::Kind;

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
  auto items = parseAppcast(xml);
  ASSERT_EQ(items.size(), 2u);
  auto newest = newestItem(items);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->version, "10");
  EXPECT_EQ(newest->shortVersion, "1.1");
  EXPECT_EQ(newest->url, "https://h/a10.tar.xz");
  EXPECT_EQ(newest->length, 7u);
  EXPECT_EQ(newest->edSignature, "c2ln");
  EXPECT_FALSE(newestItem({}));
}

TEST(Appcast, AFeedThatIsNotAnRssDocumentIsAnError) {
  for (const char* text : {"", "not xml", "<html><body/></html>"}) EXPECT_THROW(parseAppcast(text), std::runtime_error) << text;
  // An entity the feed declares is not expanded into an item's fields.
  auto items = parseAppcast(
      "<!DOCTYPE rss [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
      "<rss xmlns:veltrane=\"https://veltrane.app/xml/update\"><channel><item><veltrane:version>&e;</veltrane:version>"
      "<enclosure url=\"https://h/a\" length=\"1\" veltrane:edSignature=\"x\"/></item></channel></rss>");
  EXPECT_TRUE(items.empty());
}

class UpdateArchiveTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(verifyUpdateArchive(file, bytes.size(), good, key), std::nullopt);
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
  for (const auto& c : cases) EXPECT_NE(verifyUpdateArchive(file, c.length, c.signature, key), std::nullopt) << c.what;
  auto otherKey = key;
  otherKey[0] ^= 1;
  EXPECT_NE(verifyUpdateArchive(file, bytes.size(), good, otherKey), std::nullopt) << "another key";
  EXPECT_TRUE(decodeUpdateKey(testing::testUpdatePublicKey()));
  EXPECT_FALSE(decodeUpdateKey("c2hvcnQ="));
}

TEST_F(UpdateArchiveTest, AGoodArchiveUnpacksWithItsModesAndLinksWithin) {
  auto archive = write("good.tar.xz", testing::makeArchive({
                                          {"Veltrane", K::folder, "", 0755},
                                          {"Veltrane/bin", K::folder, "", 0755},
                                          {"Veltrane/bin/veltrane", K::file, "#!/bin/sh\n", 04755},
                                          {"Veltrane/lib", K::symlink, "bin"},
                                          {"Veltrane/bin/again", K::hardlink, "Veltrane/bin/veltrane"},
                                      }));
  auto into = home.path() / "into";
  std::filesystem::create_directory(into);
  ASSERT_EQ(unpackUpdateArchive(archive, into, "Veltrane"), std::nullopt);
  auto program = into / "Veltrane" / "bin" / "veltrane";
  EXPECT_EQ(readFile(program), "#!/bin/sh\n");
  // Executable, but no set-user bit from an archive.
  EXPECT_EQ(std::filesystem::status(program).permissions(), static_cast<std::filesystem::perms>(0755));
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
    std::filesystem::remove_all(parent);
    auto into = parent / "into";
    std::filesystem::create_directories(into);
    EXPECT_NE(unpackUpdateArchive(archive, into, "Veltrane"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(parent / "outside"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/outside"));
  }
}

}  // namespace
}  // namespace veltrane
