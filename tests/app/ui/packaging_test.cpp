// `cmake --install` into a fresh prefix: the program, a valid desktop entry, the icon, and the
// MIME data with which the desktop opens .bak and .zip files with the program.
#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>

#include "x_session.h"

namespace {

using namespace guitest;

TEST(Packaging, InstallsTheProgramAndTheFileAssociation) {
  TempFolder prefix;
  const CommandResult install = run_command(
      {"env", "-u", "DESTDIR", ORV_CMAKE_COMMAND, "--install", ORV_BUILD_DIR, "--prefix", prefix.path().string()},
      std::chrono::seconds(60));
  ASSERT_EQ(install.status, 0) << install.output;

  const fs::path share = prefix.path() / "share";
  const fs::path program = prefix.path() / "bin" / "orvandelle-pelvarisco";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  const QImage icon(QString::fromStdString((share / "icons/hicolor/32x32/apps/orvandelle-pelvarisco.png").string()));
  EXPECT_EQ(icon.size(), QSize(32, 32));

  const fs::path desktop = share / "applications" / "orvandelle-pelvarisco.desktop";
  const CommandResult valid = run_command({"sh", "-c", "desktop-file-validate \"$0\" 2>&1", desktop.string()});
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_EQ(valid.output, "") << "no warnings";

  // What the file manager asks: the type of a file, and which program opens that type.
  const std::string environment_prefix = "PATH=" + (prefix.path() / "bin").string() + ":" + std::getenv("PATH");
  auto gio = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"env", environment_prefix, "XDG_DATA_HOME=" + share.string(),
                                  "XDG_DATA_DIRS=" + share.string() + ":/usr/share", "gio"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv).output;
  };
  write_file(prefix.path() / "Nightly Sales.BAK", "backup");
  write_file(prefix.path() / "archive.zip", "PK\x05\x06" + std::string(18, '\0'));
  EXPECT_NE(gio({"info", "-a", "standard::content-type", (prefix.path() / "Nightly Sales.BAK").string()})
                .find("application/x-sql-server-backup"),
            std::string::npos);
  for (const char* type : {"application/x-sql-server-backup", "application/zip"}) {
    const std::string handlers = gio({"mime", type});
    EXPECT_NE(handlers.find("orvandelle-pelvarisco.desktop"), std::string::npos) << type << ": " << handlers;
  }
}

}  // namespace
