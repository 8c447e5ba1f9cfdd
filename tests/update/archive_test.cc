/*
 * Checks CheckArchive against gzip-compressed tar bundles built with the TarGz fixture. An
 * ordinary bundle with relative links, a hard link and a GNU long name must pass. Each member or
 * link that would land outside the unpack directory, pass through a symlink, or is neither file,
 * directory nor link must be refused with an exact message. Input that is not gzip at all, or is
 * cut in half, must give a message with a fixed prefix.
 */
#include "update/archive.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "update/fixture.h"

namespace dorv::update {
namespace {

using updatetest::TarGz;

TEST(Archive, AcceptsAnOrdinaryBundle) {
  test::TempDir tmp;
  std::string path = tmp / "b.tar.gz";
  // The bundle mixes forms that must still be accepted: a leading "./", a symlink to ".", a link
  // climbing one level to a sibling inside the root, and a hard link to an earlier member. The
  // 150-character long name replaces the name of the member after it, so "ignored" is not the path
  // that gets checked.
  TarGz()
      .Dir("./dorv-1.0/")
      .File("./dorv-1.0/install.sh", "#!/bin/sh\n", 0755)
      .Dir("dorv-1.0/bin/")
      .File("dorv-1.0/bin/dorv", std::string(2000, 'x'))
      .Symlink("dorv-1.0/bin/dorvd", "dorv")
      .Symlink("dorv-1.0/bin/up", "../install.sh")
      .Symlink("dorv-1.0/here", ".")
      .Hardlink("dorv-1.0/bin/copy", "dorv-1.0/bin/dorv")
      .LongName("dorv-1.0/" + std::string(150, 'n'))
      .File("ignored", "long")
      .Write(path);
  // The message is streamed only on failure, so the refusal reason shows up in the test log.
  EXPECT_TRUE(CheckArchive(path).Ok()) << CheckArchive(path).Message();
}

TEST(Archive, RefusesMembersThatLeaveTheTarget) {
  test::TempDir tmp;
  struct Case {
    std::string name;
    TarGz archive;
    std::string message;
  };
  // Each case isolates one escape route. In "long name", the path checked is the one carried by
  // the long-name member, not the "p/short" in the header after it. In "link through a link", the
  // symlink to "." lets "self/../../x" resolve two levels above p.
  std::vector<Case> cases = {
      {"dot-dot", TarGz().Dir("p/").File("p/../../x", "x"),
       R"(the bundle's member "p/../../x" would be written outside the directory it is unpacked into)"},
      {"absolute", TarGz().File("/etc/passwd", "x"),
       R"(the bundle's member "/etc/passwd" would be written outside the directory it is unpacked into)"},
      {"long name", TarGz().LongName("p/" + std::string(120, 'a') + "/../../../x").File("p/short", "x"),
       R"(the bundle's member "p/)" + std::string(120, 'a') +
           R"(/../../../x" would be written outside the directory it is unpacked into)"},
      {"absolute link", TarGz().Symlink("p/etc", "/etc"),
       R"(the bundle's link "p/etc" points outside the directory it is unpacked into: "/etc")"},
      {"climbing link", TarGz().Symlink("p/up", "../../x"),
       R"(the bundle's link "p/up" points outside the directory it is unpacked into: "../../x")"},
      {"link through a link", TarGz().Symlink("p/self", ".").Symlink("p/out", "self/../../x"),
       R"(the bundle's link "p/out" points outside the directory it is unpacked into: "self/../../x")"},
      {"write through a link", TarGz().Symlink("p/l", "d").File("p/l/file", "x"),
       R"(the bundle's member "p/l/file" would be written through the link "p/l")"},
      {"write onto a link", TarGz().Symlink("p/l", "d").File("p/l", "x"),
       R"(the bundle's member "p/l" would be written through the link "p/l")"},
      {"hard link out", TarGz().Hardlink("p/h", "../etc/shadow"),
       R"(the bundle's link "p/h" points outside the directory it is unpacked into: "../etc/shadow")"},
      {"hard link through a link", TarGz().Symlink("p/l", "d").Hardlink("p/h", "p/l/x"),
       R"(the bundle's link "p/h" points outside the directory it is unpacked into: "p/l/x")"},
      {"fifo", TarGz().Fifo("p/f"), R"(the bundle's member "p/f" is neither a file, a directory nor a link)"},
  };
  for (const Case& c : cases) {
    std::string path = tmp / (c.name + ".tar.gz");
    c.archive.Write(path);
    // Messages are compared whole, so any change of wording in CheckArchive must be mirrored here.
    EXPECT_EQ(CheckArchive(path).Message(), c.message) << c.name;
  }

  std::string junk = tmp / "junk.tar.gz";
  test::WriteText(junk, "not gzip at all, and not a tar either");
  EXPECT_TRUE(base::HasPrefix(CheckArchive(junk).Message(), "the bundle is not a readable tar.gz archive: "));
  std::string cut = tmp / "cut.tar.gz";
  // Halving the compressed bytes drops the gzip trailer and part of the stream, so reading fails
  // partway through rather than at the start.
  std::string bytes = TarGz().File("p/a", std::string(5000, 'a')).Bytes();
  test::WriteText(cut, bytes.substr(0, bytes.size() / 2));
  EXPECT_TRUE(base::HasPrefix(CheckArchive(cut).Message(), "the bundle is not a readable tar.gz archive: "));
}

}  // namespace
}  // namespace dorv::update
