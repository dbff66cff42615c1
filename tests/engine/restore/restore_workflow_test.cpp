// Whole restore runs on the worker thread against the scripted SQL Server peer (real TLS on
// loopback), checked event by event and statement by statement.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access_list_folder.h"
#include "engine/connection/database_list.h"
#include "engine/restore/restore_worker.h"
#include "odd_files.h"
#include "other_account.h"
#include "platform/system/file_descriptor.h"
#include "test_peer.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace restore_test;
using Clock = std::chrono::steady_clock;

// ---- scenario pieces ------------------------------------------------------------------------

std::string json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string error_token(int number, const std::string& message, int state = 1, int severity = 16) {
  return R"({"error":{"number":)" + std::to_string(number) + R"(,"state":)" + std::to_string(state) + R"(,"class":)" +
         std::to_string(severity) + R"(,"message":)" + json(message) + "}}";
}
std::string info_token(const std::string& message) {
  return R"({"info":{"number":3211,"state":1,"class":0,"message":)" + json(message) + "}}";
}
const std::string INT_COLUMN = R"({"columns":[{"name":"","type":"int","nullable":true}]})";
const std::string TEXT_COLUMN = R"({"columns":[{"name":"","type":"nvarchar","length":512,"nullable":true}]})";

std::string tokens(std::initializer_list<std::string> list) {
  std::string out = "[";
  for (const auto& t : list) out += (out.size() > 1 ? "," : "") + t;
  return out + "]";
}

// What the peer answers to each statement of a run.
struct Script {
  std::string exists = tokens({INT_COLUMN, R"({"row":[7]})"});  // the target exists
  std::string folder = tokens({TEXT_COLUMN, R"({"row":[null]})"});
  std::string single_user = "[]";
  std::string restore = "[]";
  std::string multi_user = "[]";
  // The RESTORE reads its file as a server would: {together, hold_ms} of the peer's "restore_reads".
  std::optional<std::pair<int, int>> restore_reads;

  std::string scenario() const {
    std::string reads;
    if (restore_reads) {
      reads = R"(,"restore_reads":{"together":)" + std::to_string(restore_reads->first) + R"(,"hold_ms":)" +
              std::to_string(restore_reads->second) + "}";
    }
    return R"({"logins":{"sa":"secret"},"replies":[)"
           R"({"match":"DB_ID(","tokens":)" +
           exists + "}," + R"({"match":"InstanceDefaultBackupPath","tokens":)" + folder + "}," +
           R"({"match":"SET SINGLE_USER","tokens":)" + single_user + "}," + R"({"match":"RESTORE DATABASE","tokens":)" +
           restore + "}," + R"({"match":"SET MULTI_USER","tokens":)" + multi_user + "}]" + reads + "}";
  }
};

std::string absent_target() { return tokens({INT_COLUMN, R"({"row":[null]})"}); }
std::string folder_rows(std::initializer_list<std::string> rows) {
  std::string out = "[" + TEXT_COLUMN;
  for (const auto& r : rows) out += R"(,{"row":[)" + json(r) + "]}";
  return out + "]";
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// ---- running and describing a run -----------------------------------------------------------

std::string describe(const engine::RestoreEvent& event) {
  if (auto* p = std::get_if<engine::RestoreProgress>(&event)) {
    char value[32];
    std::snprintf(value, sizeof value, "%.1f", static_cast<double>(p->percent));
    return std::string("P ") + value + " " + p->status;
  }
  if (auto* l = std::get_if<engine::RestoreLog>(&event)) return "L " + l->text;
  const auto& f = std::get<engine::RestoreFinished>(event);
  return f.outcome ? "F OK" : "F ERROR " + f.outcome.error();
}

struct Received {
  std::vector<std::string> events;
  std::vector<Clock::time_point> times;
  // How many staging files the watched folder held when the outcome arrived.
  std::optional<std::size_t> staged_at_outcome;

  std::size_t index_of(const std::string& prefix) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].starts_with(prefix)) return i;
    }
    return events.size();
  }
};

std::size_t staging_files_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& path : folder_contents(folder)) {
    if (path.filename().string().starts_with("Orvandelle_Pelvarisco_tmp_")) ++count;
  }
  return count;
}

Received run_restore(engine::RestoreRequest request, engine::RestoreEventReceiver& receiver,
                     std::optional<fs::path> watch = std::nullopt) {
  engine::start_restore_worker(std::move(request));
  Received received;
  while (auto event = receiver.receive()) {
    received.events.push_back(describe(*event));
    received.times.push_back(Clock::now());
    if (watch && std::holds_alternative<engine::RestoreFinished>(*event)) {
      received.staged_at_outcome = staging_files_in(*watch);
    }
  }
  return received;
}

// An expected line ending in "*" matches any event that starts with the text before it.
void expect_events(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  bool same = actual.size() == expected.size();
  for (std::size_t i = 0; same && i < actual.size(); ++i) {
    const std::string& e = expected[i];
    same = e.ends_with('*') ? actual[i].starts_with(e.substr(0, e.size() - 1)) : actual[i] == e;
  }
  if (!same) {
    std::ostringstream message;
    message << "events differ\n--- expected\n";
    for (const auto& e : expected) message << "  " << e << "\n";
    message << "--- actual\n";
    for (const auto& a : actual) message << "  " << a << "\n";
    ADD_FAILURE() << message.str();
  }
}

// Each request the peer saw, by its part in the run: "exists" (as RPC), "folder", "single",
// "restore", "multi", or the SQL itself for anything else.
std::vector<std::string> statement_kinds(const testpeer::Peer& peer) {
  std::vector<std::string> kinds;
  for (const auto& request : peer.requests()) {
    auto kind = testpeer::json_string_member(request, "kind").value_or("");
    if (kind == "login7" || kind == "restore_read") continue;
    auto sql = testpeer::json_string_member(request, "sql").value_or("");
    std::string name = sql;
    if (sql.find("DB_ID(") != std::string::npos)
      name = "exists";
    else if (sql.find("InstanceDefaultBackupPath") != std::string::npos)
      name = "folder";
    else if (sql.find("SET SINGLE_USER") != std::string::npos)
      name = "single";
    else if (sql.find("RESTORE DATABASE") != std::string::npos)
      name = "restore";
    else if (sql.find("SET MULTI_USER") != std::string::npos)
      name = "multi";
    kinds.push_back(kind == "rpc" ? name + " (rpc)" : name);
  }
  return kinds;
}

std::optional<std::string> statement_containing(const testpeer::Peer& peer, const std::string& part) {
  for (const auto& sql : peer.statements()) {
    if (sql.find(part) != std::string::npos) return sql;
  }
  return std::nullopt;
}

// The extraction folders in the program's temporary folder (the peer keeps its files there too).
std::vector<fs::path> extraction_folders(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const auto& path : folder_contents(temp)) {
    if (path.filename().string().starts_with("sql_restore_")) found.push_back(path);
  }
  return found;
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string token_error(const std::string& message, int number, int state = 1, int severity = 16) {
  return "Token error: '" + message + "' on server TESTSQL executing  on line 1 (code: " + std::to_string(number) +
         ", state: " + std::to_string(state) + ", class: " + std::to_string(severity) + ")";
}

class RestoreRun : public ::testing::Test {
 protected:
  ScopedStateFolder state_;  // the record of this test's runs alone
  TempFolder files_;         // backup sources and the "server's" backup folder
  TempFolder temp_;          // the program's temporary folder while a run goes on ($TMPDIR); set only
                             // around runs, as the peer fixture keeps its certificate under $TMPDIR

  std::optional<testpeer::Peer> peer_;

  void start_peer(const Script& script) { peer_.emplace(script.scenario()); }
  // "127.0.0.1:PORT" names this machine; "127.1:PORT" reaches the same peer as a remote server.
  std::string local_server() const { return peer_->address(); }
  std::string remote_server() const { return "127.1:" + std::to_string(peer_->port()); }

  // The server's backup folder, made here, and a script whose backup-folder query names it.
  fs::path server_backup_folder() {
    fs::path folder = files_ / "mssql_backup";
    fs::create_directories(folder);
    return folder;
  }
  static Script naming_backup_folder(const fs::path& folder) {
    Script script;
    script.folder = folder_rows({folder.string()});
    return script;
  }

  fs::path backup_file(const std::string& name = "Sales.bak", std::size_t size = 4096) {
    fs::path path = files_ / name;
    write_file(path, pseudo_random_bytes(size));
    return path;
  }

  Received run(const std::string& source, const std::string& server, const std::string& database = "Sales",
               std::optional<fs::path> watch = std::nullopt) {
    auto [sender, receiver] = engine::create_restore_channel();
    engine::RestoreRequest request{source, server, "sa", "secret", database, std::move(sender), false};
    ScopedTemporaryFolder scoped(temp_.path());
    return run_restore(std::move(request), receiver, std::move(watch));
  }
};

// ---- plain backups ----------------------------------------------------------------------------

TEST_F(RestoreRun, PlainBackupToARemoteServer) {
  struct Case {
    const char* name;
    bool target_exists;
    std::vector<std::string> kinds;
  } cases[] = {
      {"existing target", true, {"exists (rpc)", "single", "restore", "multi"}},
      {"new target", false, {"exists (rpc)", "restore"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (!c.target_exists) script.exists = absent_target();
    start_peer(script);
    fs::path source = backup_file();
    std::string restore_sql =
        "RESTORE DATABASE [Sales] FROM DISK = N'" + source.string() + "' WITH REPLACE, RECOVERY, STATS = 5;";
    std::vector<std::string> expected = {
        "P 5.0 Preparing backup source file...",
        "P 20.0 Connecting to SQL Server...",
        "L Connecting to SQL Server '" + remote_server() + "' (master)...",
        "P 35.0 Checking database status...",
    };
    if (c.target_exists) {
      expected.insert(expected.end(),
                      {"P 45.0 Setting [Sales] to SINGLE_USER...",
                       "L Terminating existing connections on [Sales] (ALTER DATABASE [Sales] SET SINGLE_USER WITH "
                       "ROLLBACK IMMEDIATE)...",
                       "L Database [Sales] is now in SINGLE_USER mode."});
    } else {
      expected.push_back("L Target database [Sales] does not exist yet; creating anew.");
    }
    expected.insert(expected.end(), {"P 65.0 Restoring database [Sales]...", "L Executing: " + restore_sql});
    if (c.target_exists) {
      expected.insert(expected.end(),
                      {"P 90.0 Resetting [Sales] to MULTI_USER...", "L Setting [Sales] back to MULTI_USER...",
                       "L Database [Sales] is now in MULTI_USER mode."});
    }
    expected.push_back("F OK");

    auto received = run(source.string(), remote_server());
    expect_events(received.events, expected);
    EXPECT_EQ(statement_kinds(*peer_), c.kinds);
    EXPECT_EQ(statement_containing(*peer_, "RESTORE DATABASE"), restore_sql);
    EXPECT_EQ(statement_containing(*peer_, "DB_ID("), "SELECT CAST(DB_ID(N'Sales') AS int);");
    EXPECT_TRUE(fs::exists(source));  // the source itself is never touched
  }
}

TEST_F(RestoreRun, HostileNamesReachTheServerQuotedAndTheLogAsTyped) {
  start_peer(Script{});
  fs::path source = backup_file("it's here.bak");
  const std::string target = "Sales]; DROP DATABASE master; --'";
  auto received = run(source.string(), remote_server(), target);
  EXPECT_EQ(received.events.back(), "F OK");
  EXPECT_EQ(statement_kinds(*peer_), (std::vector<std::string>{"exists (rpc)", "single", "restore", "multi"}));
  EXPECT_EQ(statement_containing(*peer_, "DB_ID("),
            "SELECT CAST(DB_ID(N'Sales]; DROP DATABASE master; --''') AS int);");
  EXPECT_EQ(statement_containing(*peer_, "SINGLE_USER"),
            "ALTER DATABASE [Sales]]; DROP DATABASE master; --'] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;");
  EXPECT_EQ(statement_containing(*peer_, "RESTORE"),
            "RESTORE DATABASE [Sales]]; DROP DATABASE master; --'] FROM DISK = N'" + files_.path().string() +
                "/it''s here.bak' WITH REPLACE, RECOVERY, STATS = 5;");
  EXPECT_EQ(statement_containing(*peer_, "MULTI_USER"),
            "ALTER DATABASE [Sales]]; DROP DATABASE master; --'] SET MULTI_USER;");
  EXPECT_NE(received.index_of("P 65.0 Restoring database [" + target + "]..."), received.events.size());
}

// ---- the staging copy on a local server -----------------------------------------------------

// The path named by the "Copying backup to '{}'..." line.
std::string staged_path(const Received& received) {
  const std::string prefix = "L Copying backup to '";
  std::size_t at = received.index_of(prefix);
  if (at == received.events.size()) return {};
  const std::string& line = received.events[at];
  return line.substr(prefix.size(), line.size() - prefix.size() - std::string("'...").size());
}

TEST_F(RestoreRun, LocalServerRestoresFromACopyInItsBackupFolder) {
  struct Case {
    std::size_t size;
    const char* copied_line;
  } cases[] = {{1'572'864, "L Copied 1.5 MB."}, {0, "L Copied 0.0 MB."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copied_line);
    fs::path folder = files_ / "mssql_backup";
    fs::create_directories(folder);
    // The old fixed staging name, taken by some earlier file: it is none of this run's business.
    write_file(folder / "Orvandelle_Pelvarisco_tmp.bak", std::string(3'000'000, 'o'));

    Script script;
    script.folder = folder_rows({"  " + folder.string() + "/  "});  // trimmed; no second "/"
    start_peer(script);
    fs::path source = backup_file("Sales.bak", c.size);

    auto received = run(source.string(), local_server(), "Sales", folder);
    std::string destination = staged_path(received);
    EXPECT_TRUE(destination.starts_with(folder.string() + "/Orvandelle_Pelvarisco_tmp_")) << destination;
    EXPECT_TRUE(destination.ends_with(".bak")) << destination;
    std::string restore_sql =
        "RESTORE DATABASE [Sales] FROM DISK = N'" + destination + "' WITH REPLACE, RECOVERY, STATS = 5;";
    expect_events(received.events, {
                                       "P 5.0 Preparing backup source file...",
                                       "P 20.0 Connecting to SQL Server...",
                                       "L Connecting to SQL Server '" + local_server() + "' (master)...",
                                       "P 30.0 Copying backup to SQL Server backup folder...",
                                       "L Copying backup to '" + destination + "'...",
                                       c.copied_line,
                                       "P 35.0 Checking database status...",
                                       "P 45.0 Setting [Sales] to SINGLE_USER...",
                                       "L Terminating existing connections on [Sales]*",
                                       "L Database [Sales] is now in SINGLE_USER mode.",
                                       "P 65.0 Restoring database [Sales]...",
                                       "L Executing: " + restore_sql,
                                       "P 90.0 Resetting [Sales] to MULTI_USER...",
                                       "L Setting [Sales] back to MULTI_USER...",
                                       "L Database [Sales] is now in MULTI_USER mode.",
                                       "F OK",
                                   });
    EXPECT_EQ(statement_kinds(*peer_),
              (std::vector<std::string>{"folder", "exists (rpc)", "single", "restore", "multi"}));
    EXPECT_EQ(statement_containing(*peer_, "RESTORE DATABASE"), restore_sql);
    EXPECT_EQ(received.staged_at_outcome, 0u);  // deleted before the outcome
    EXPECT_EQ(folder_contents(folder), std::vector<fs::path>{folder / "Orvandelle_Pelvarisco_tmp.bak"});
    EXPECT_EQ(fs::file_size(folder / "Orvandelle_Pelvarisco_tmp.bak"), 3'000'000u);
    EXPECT_EQ(fs::file_size(source), c.size);
  }
}

// Anyone who can write into the server's backup folder (or who answers on the local port and
// names a folder of their own) may have planted a link at the staging name: the restore never
// writes through it, and the clean-up deletes only the run's own copy.
TEST_F(RestoreRun, APlantedLinkAtTheStagingNameIsNeverWrittenThrough) {
  TempFolder victims;
  write_file(victims / "thesis.odt", "the desktop user's own file");
  fs::path folder = server_backup_folder();
  fs::create_symlink(victims / "thesis.odt", folder / "Orvandelle_Pelvarisco_tmp.bak");

  Script script = naming_backup_folder(folder);
  start_peer(script);
  fs::path source = backup_file("Sales.bak", 100'000);
  auto received = run(source.string(), local_server());

  EXPECT_EQ(received.events.back(), "F OK");
  EXPECT_NE(received.index_of("L Copied 0.1 MB."), received.events.size());
  EXPECT_EQ(read_file(victims / "thesis.odt"), "the desktop user's own file");
  EXPECT_EQ(folder_contents(folder), std::vector<fs::path>{folder / "Orvandelle_Pelvarisco_tmp.bak"});
  EXPECT_TRUE(fs::is_symlink(folder / "Orvandelle_Pelvarisco_tmp.bak"));
}

// Two windows (or two users) restoring to one local server at the same time: each RESTORE
// reads its own backup's bytes from start to end, and neither clean-up touches the other's copy.
TEST_F(RestoreRun, TwoRestoresAtOnceEachReadTheirOwnCopy) {
  fs::path folder = server_backup_folder();
  Script script = naming_backup_folder(folder);
  script.exists = absent_target();
  script.restore_reads = {{2, 300}};
  start_peer(script);

  struct Run {
    std::string database;
    fs::path source;
    std::string digest;
    Received received;
  } runs[2] = {{"Sales", files_ / "Sales.bak", "", {}}, {"Stock", files_ / "Stock.bak", "", {}}};
  for (std::size_t i = 0; i < 2; ++i) {
    std::string data = pseudo_random_bytes(2'000'000, 1000 + static_cast<std::uint32_t>(i));
    write_file(runs[i].source, data);
    runs[i].digest = sha256_hex(data);
  }
  {
    ScopedTemporaryFolder scoped(temp_.path());
    std::vector<std::thread> threads;
    for (auto& r : runs) {
      threads.emplace_back([&r, this] {
        auto [sender, receiver] = engine::create_restore_channel();
        engine::RestoreRequest request{r.source.string(), local_server(),    "sa", "secret",
                                       r.database,        std::move(sender), false};
        r.received = run_restore(std::move(request), receiver);
      });
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> reads;
  for (const auto& record : peer_->requests()) {
    if (testpeer::json_string_member(record, "kind") == "restore_read") reads.push_back(record);
  }
  ASSERT_EQ(reads.size(), 2u) << peer_->log();
  for (const auto& r : runs) {
    SCOPED_TRACE(r.database);
    EXPECT_EQ(r.received.events.back(), "F OK");
    std::string staged = staged_path(r.received);
    ASSERT_TRUE(staged.starts_with(folder.string() + "/Orvandelle_Pelvarisco_tmp_")) << staged;
    int matching = 0;
    for (const auto& record : reads) {
      if (testpeer::json_string_member(record, "path") != staged) continue;
      ++matching;
      EXPECT_EQ(testpeer::json_string_member(record, "at_start"), r.digest);
      EXPECT_EQ(testpeer::json_string_member(record, "at_end"), r.digest);
    }
    EXPECT_EQ(matching, 1);
  }
  EXPECT_NE(staged_path(runs[0].received), staged_path(runs[1].received));
  EXPECT_TRUE(folder_contents(folder).empty());
}

// Someone else who can write into the backup folder renames the staged copy and puts a file
// of their own at its name, removes it, or changes it and puts everything back but what nobody
// can set (the change time), before the RESTORE is sent or while the server reads: the run
// fails naming the path, the RESTORE is not sent from a file that is not the copy, their file
// stays where they put it, and the run's own file, changed or not, goes.
TEST_F(RestoreRun, AStagedCopyReplacedOrChangedFailsTheRun) {
  const std::string foreign = "another user's bytes";
  const std::string same_size_foreign = pseudo_random_bytes(4096, 999);
  const std::string before = "before the RESTORE; nothing was restored.";
  const std::string during = "during the RESTORE; the database may hold that file's data.";
  const std::vector<std::string> single_and_multi = {
      "L Database [Sales] is now in SINGLE_USER mode.", "P 90.0 Resetting [Sales] to MULTI_USER...",
      "L Setting [Sales] back to MULTI_USER...", "L Database [Sales] is now in MULTI_USER mode."};
  const std::vector<std::string> with_restore = {"L Database [Sales] is now in SINGLE_USER mode.",
                                                 "P 65.0 Restoring database [Sales]...",
                                                 "L Executing: *",
                                                 "P 90.0 Resetting [Sales] to MULTI_USER...",
                                                 "L Setting [Sales] back to MULTI_USER...",
                                                 "L Database [Sales] is now in MULTI_USER mode."};
  const std::vector<std::string> kinds_without_restore = {"folder", "exists (rpc)", "single", "multi"};
  const std::vector<std::string> kinds_with_restore = {"folder", "exists (rpc)", "single", "restore", "multi"};

  struct Paths {
    fs::path staged;
    fs::path folder;
    fs::path signal;  // the peer reads the file at the staged name once this appears
  };
  auto put_another_file_there = [&](const Paths& p) {
    fs::rename(p.staged, p.folder / "taken.bak");
    write_file(p.staged, foreign);
  };
  auto rewrite_with_time_put_back = [&](const Paths& p) {
    struct stat was {};
    ASSERT_EQ(::lstat(p.staged.c_str(), &was), 0);
    write_file(p.staged, same_size_foreign);
    const timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.staged.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    bool hold_existence_reply;  // so that the change comes before the RESTORE
    const char* change_on;
    std::function<void(const Paths&)> change;
    std::string outcome;  // "{}" is the staged path
    std::vector<std::string> kinds;
    bool theirs_stays;  // else the folder is left empty
  } cases[] = {
      {"replaced before the RESTORE", true, "L Copied ", put_another_file_there,
       "The staged backup '{}' was replaced by another file " + before, kinds_without_restore, true},
      {"replaced during the RESTORE", false, "L Executing: ", put_another_file_there,
       "The staged backup '{}' was replaced by another file " + during, kinds_with_restore, true},
      {"removed during the RESTORE", false, "L Executing: ", [](const Paths& p) { fs::remove(p.staged); },
       "The staged backup '{}' was removed or replaced by another file " + during, kinds_with_restore, false},
      {"renamed away while the server read another file, and back", false, "L Executing: ",
       [&](const Paths& p) {
         put_another_file_there(p);
         write_file(p.signal, "");
         auto deadline = Clock::now() + std::chrono::seconds(10);
         while (fs::exists(p.signal) && Clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         fs::rename(p.folder / "taken.bak", p.staged);
       },
       "The staged backup '{}' was changed or replaced by another file " + during, kinds_with_restore, false},
      {"rewritten in place, its time put back, during the RESTORE", false, "L Executing: ", rewrite_with_time_put_back,
       "The staged backup '{}' was changed or replaced by another file " + during, kinds_with_restore, false},
      {"rewritten in place, its time put back, before the RESTORE", true, "L Copied ", rewrite_with_time_put_back,
       "The staged backup '{}' was changed or replaced by another file " + before, kinds_without_restore, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder server_files;
    fs::path folder = server_files / "mssql_backup";
    fs::create_directories(folder);
    const fs::path signal = server_files / "read now";
    Script script = naming_backup_folder(folder);
    if (c.hold_existence_reply) script.exists = tokens({R"({"sleep_ms":500})", INT_COLUMN, R"({"row":[7]})"});
    std::string scenario = script.scenario();
    const bool signalled = std::string(c.name).starts_with("renamed away");
    scenario.insert(scenario.size() - 1, R"(,"restore_reads":{"together":1,"hold_ms":600)" +
                                             (signalled ? R"(,"signal":)" + json(signal.string()) : "") + "}");
    peer_.emplace(scenario);
    fs::path source = backup_file();

    std::vector<std::string> events;
    std::string staged;
    {
      auto [sender, receiver] = engine::create_restore_channel();
      ScopedTemporaryFolder scoped(temp_.path());
      engine::start_restore_worker(
          engine::RestoreRequest{source.string(), local_server(), "sa", "secret", "Sales", std::move(sender), false});
      while (auto event = receiver.receive()) {
        events.push_back(describe(*event));
        if (events.back().starts_with("L Copying backup to '")) {
          staged = staged_path(Received{{events.back()}, {}, {}});
        }
        if (events.back().starts_with(c.change_on)) {
          // The file times move in steps of the kernel's clock tick; a neighbour comes later.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          c.change(Paths{staged, folder, signal});
        }
      }
    }
    ASSERT_FALSE(staged.empty());
    std::size_t single = Received{events, {}, {}}.index_of("L Database [Sales] is now in SINGLE_USER mode.");
    ASSERT_LT(single, events.size());
    std::vector<std::string> tail(events.begin() + static_cast<long>(single), events.end());
    std::vector<std::string> expected = c.kinds.size() == 4 ? single_and_multi : with_restore;
    std::string outcome = c.outcome;
    outcome.replace(outcome.find("{}"), 2, staged);
    expected.push_back("F ERROR SQL Restore error: " + outcome);
    expect_events(tail, expected);
    EXPECT_EQ(statement_kinds(*peer_), c.kinds);
    for (const auto& record : peer_->requests()) {
      if (testpeer::json_string_member(record, "kind") != "restore_read") continue;
      // The server read the other bytes, whatever it answered.
      if (signalled) {
        EXPECT_EQ(testpeer::json_string_member(record, "on_signal"), sha256_hex(foreign));
      } else if (std::string(c.name).starts_with("rewritten")) {
        EXPECT_EQ(testpeer::json_string_member(record, "at_end"), sha256_hex(same_size_foreign));
      } else if (std::string(c.name).starts_with("replaced")) {
        EXPECT_EQ(testpeer::json_string_member(record, "at_end"), sha256_hex(foreign));
      }
    }
    if (c.theirs_stays) {
      EXPECT_EQ(read_file(staged), foreign);  // theirs, left in place
      EXPECT_EQ(fs::file_size(folder / "taken.bak"), fs::file_size(source));
      EXPECT_EQ(folder_contents(folder).size(), 2u);
    } else {
      EXPECT_TRUE(folder_contents(folder).empty());
    }
  }
}

// A backup folder of the user's own (0700) that lets the server's account in by its access list,
// by name or through a group: the server, under that account, reads the staged copy whole while
// its RESTORE goes on. The run is the user's, as root would pass every check.
TEST_F(RestoreRun, TheServerLetInByTheBackupFoldersAccessListReadsTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  const other_account::Account user{54380, 54380, {54380}};
  const other_account::Account server{54381, 54381, {54381, 54382}};
  struct Case {
    const char* name;
    const char* entry;  // for setfacl -m
  } cases[] = {{"by name", "u:54381:rx"}, {"through a group", "g:54382:rx"}};
  ASSERT_EQ(::chmod(files_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(temp_.path().c_str(), user.uid, user.gid), 0);
  AccessListFolder server_side;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = server_side / ("backup_" + std::to_string(index));
    const fs::path signal = server_side / ("read now " + std::to_string(index));
    ++index;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
    const std::string command = std::string("setfacl -m ") + c.entry + " " + folder.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The RESTORE waits for the signal: the server's account reads the copy meanwhile.
    std::string scenario = naming_backup_folder(folder).scenario();
    scenario.insert(scenario.size() - 1,
                    R"(,"restore_reads":{"together":1,"hold_ms":0,"signal":)" + json(signal.string()) + "}");
    peer_.emplace(scenario);
    const std::string data = pseudo_random_bytes(300'000, 77);
    const fs::path source = files_ / "Sales.bak";
    write_file(source, data);
    ASSERT_EQ(::chown(source.c_str(), user.uid, user.gid), 0);

    const pid_t run_by_user = other_account::start_as(user, [&] {
      auto received = run(source.string(), local_server());
      EXPECT_EQ(received.events.back(), "F OK");
    });
    std::optional<std::string> restore;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); !restore && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      restore = statement_containing(*peer_, "RESTORE DATABASE");
    }
    if (restore) {
      const std::size_t from = restore->find("N'") + 2;
      const fs::path staged = restore->substr(from, restore->find("' WITH") - from);
      EXPECT_EQ(staged.parent_path(), folder);
      other_account::run_as(server, [&] {
        const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << staged << ": " << std::strerror(errno);
        ::close(fd);
        EXPECT_EQ(sha256_hex(read_file(staged)), sha256_hex(data));
      });
    } else {
      ADD_FAILURE() << "no RESTORE arrived\n" << peer_->log();
    }
    write_file(signal, "");
    other_account::finish(run_by_user, user);
    EXPECT_TRUE(folder_contents(folder).empty());
  }
}

// Anyone may rename files in a folder writable by all that has no sticky bit, and rename the
// backup folder itself away (and back) when the folder above it is such a folder: the user is told.
TEST_F(RestoreRun, ABackupFolderOthersCanWriteIntoIsNamedInAWarning) {
  struct Case {
    mode_t mode;
    mode_t parent_mode;
    bool warned;
  } cases[] = {
      {0777, 0700, true}, {01777, 0700, false}, {0770, 0700, false}, {01777, 0777, true}, {0755, 01777, false}};
  for (const auto& c : cases) {
    char trace[32];
    std::snprintf(trace, sizeof trace, "%04o in %04o", c.mode, c.parent_mode);
    SCOPED_TRACE(trace);
    TempFolder server_files;
    fs::path folder = server_files / "mssql_backup";
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(server_files.path().c_str(), c.parent_mode), 0);
    start_peer(naming_backup_folder(folder));
    auto received = run(backup_file().string(), local_server());
    std::size_t progress = received.index_of("P 30.0 Copying backup to SQL Server backup folder...");
    ASSERT_LT(progress + 1, received.events.size());
    const std::string warning = "L Warning: the SQL Server backup folder '" + folder.string() +
                                "' can be written by other users; they could replace the copy while the server "
                                "reads it.";
    EXPECT_EQ(received.events[progress + 1] == warning, c.warned) << received.events[progress + 1];
    EXPECT_EQ(received.index_of(warning) != received.events.size(), c.warned);
    EXPECT_EQ(received.events.back(), "F OK");
  }
}

// A FIFO would hold the server (and the staging copy) until someone writes into it, a device
// never ends, a folder is no backup: the run ends before it connects, naming the path.
TEST_F(RestoreRun, ABackupThatIsNoRegularFileEndsTheRunBeforeAnyConnection) {
  start_peer(naming_backup_folder(server_backup_folder()));
  std::vector<fs::path> sources = {"/dev/zero"};
  for (const auto& odd : odd_files::cases(1)) {
    if (odd.open_error == 0) continue;  // a large regular file is a backup like any other
    sources.push_back(files_ / (std::string(odd.file_name) + ".bak"));
    odd.make(sources.back());
  }
  for (const auto& source : sources) {
    for (const std::string& server : {local_server(), remote_server()}) {
      SCOPED_TRACE(source.string() + " on " + server);
      auto received = run(source.string(), server);
      expect_events(received.events, {"P 5.0 Preparing backup source file...",
                                      "F ERROR Cannot read backup file '" + source.string() + "': not a regular file"});
    }
  }
  EXPECT_TRUE(peer_->requests().empty());  // not even a login
  EXPECT_TRUE(folder_contents(server_backup_folder()).empty());
}

// A copy that stops part-way (a full backup folder, a file-size limit) leaves no partial file
// in the server's folder; the run restores from the source path as for any failed copy.
TEST_F(RestoreRun, AStagingCopyFailingPartWayLeavesTheBackupFolderEmpty) {
  // A folder whose own path opens, while the copy's path in it passes PATH_MAX: no name the
  // server could be given, so the copy fails at once with its own text.
  fs::path deep = files_.path();
  while (deep.native().size() < PATH_MAX - 30) {
    const std::string step(std::min<std::size_t>(200, PATH_MAX - 30 - deep.native().size()), 'd');
    platform::FileDescriptor parent(::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::mkdirat(parent.get(), step.c_str(), 0700), 0);
    deep /= step;
  }
  struct Case {
    const char* name;
    fs::path folder;
    std::size_t file_size_limit;
    std::string error;
  } cases[] = {
      {"a file-size limit", server_backup_folder(), 64 * 1024, "File too large (os error 27)"},
      {"a path past PATH_MAX", deep, 0, "File name too long (os error 36)"},
  };
  fs::path source = backup_file("Sales.bak", 1 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.folder = R"([{"columns":[{"name":"","type":"nvarchar","length":"max","nullable":true}]},{"row":[)" +
                    json(c.folder.string()) + "]}]";
    script.exists = absent_target();
    start_peer(script);
    Received received;
    {
      std::optional<ScopedFileSizeLimit> limit;
      if (c.file_size_limit) limit.emplace(c.file_size_limit);
      received = run(source.string(), local_server());
    }
    std::string restore_sql =
        "RESTORE DATABASE [Sales] FROM DISK = N'" + source.string() + "' WITH REPLACE, RECOVERY, STATS = 5;";
    expect_events(
        received.events,
        {"P 5.0 Preparing backup source file...", "P 20.0 Connecting to SQL Server...",
         "L Connecting to SQL Server '" + local_server() + "' (master)...",
         "P 30.0 Copying backup to SQL Server backup folder...",
         "L Copying backup to '" + c.folder.string() + "/Orvandelle_Pelvarisco_tmp_*",
         "L Warning: could not copy to SQL backup folder (" + c.error + "). Restoring directly from the source path.",
         "P 35.0 Checking database status...", "L Target database [Sales] does not exist yet; creating anew.",
         "P 65.0 Restoring database [Sales]...", "L Executing: " + restore_sql, "F OK"});
    EXPECT_TRUE(folder_contents(c.folder).empty());
  }
}

TEST_F(RestoreRun, LocalServerWithoutAUsableFolderRestoresFromTheSource) {
  const std::string warning =
      "L Warning: could not determine the SQL Server backup folder. Restoring directly from the source path.";
  // A NUL cuts the path where the file is opened: this folder would receive a file named
  // evil.desktop holding the backup's bytes.
  fs::path victim = files_ / "victim";
  fs::create_directories(victim);
  struct Case {
    const char* name;
    std::string folder_reply;
    std::string expected_line;
  } cases[] = {
      {"query fails", tokens({error_token(15281, "SQL Server blocked access to procedure 'xp_instance_regread'.")}),
       warning},
      {"blank row", folder_rows({"   "}), warning},
      {"no row", tokens({TEXT_COLUMN}), warning},
      {"relative folder", folder_rows({"."}), warning},
      {"Windows folder", folder_rows({"C:\\Program Files\\Microsoft SQL Server\\MSSQL\\Backup"}), warning},
      {"NUL inside", folder_rows({victim.string() + "/evil.desktop" + std::string(1, '\0') + "more text"}), warning},
      {"line break inside", folder_rows({victim.string() + "\nback"}), warning},
      {"escape inside", folder_rows({victim.string() + "\x1b[2J"}), warning},
      {"DEL inside", folder_rows({victim.string() + "\x7f"}), warning},
      {"C1 control inside", folder_rows({victim.string() + "\xc2\x9b" + "2J"}), warning},
      {"folder missing", folder_rows({"/nonexistent/backup/folder"}),
       "L Warning: could not copy to SQL backup folder (No such file or directory (os error 2)). Restoring directly "
       "from the source path."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.folder = c.folder_reply;
    script.exists = absent_target();
    start_peer(script);
    fs::path source = backup_file();
    auto received = run(source.string(), local_server());
    std::string restore_sql =
        "RESTORE DATABASE [Sales] FROM DISK = N'" + source.string() + "' WITH REPLACE, RECOVERY, STATS = 5;";
    std::vector<std::string> expected = {
        "P 5.0 Preparing backup source file...",
        "P 20.0 Connecting to SQL Server...",
        "L Connecting to SQL Server '" + local_server() + "' (master)...",
    };
    if (c.expected_line != warning) {
      expected.insert(expected.end(), {"P 30.0 Copying backup to SQL Server backup folder...",
                                       "L Copying backup to '/nonexistent/backup/folder/Orvandelle_Pelvarisco_tmp_*"});
    }
    expected.insert(expected.end(), {c.expected_line, "P 35.0 Checking database status...",
                                     "L Target database [Sales] does not exist yet; creating anew.",
                                     "P 65.0 Restoring database [Sales]...", "L Executing: " + restore_sql, "F OK"});
    expect_events(received.events, expected);
    EXPECT_EQ(statement_kinds(*peer_), (std::vector<std::string>{"folder", "exists (rpc)", "restore"}));
  }
  EXPECT_TRUE(folder_contents(victim).empty());
}

// ---- failures that do not end the run ---------------------------------------------------------

TEST_F(RestoreRun, StatementFailuresAreLoggedAndTheRunGoesOn) {
  const std::string single_error = "ALTER DATABASE failed because a lock could not be placed on database 'Sales'.";
  const std::string multi_error = "Database 'Sales' is already open and can only have one user at a time.";
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> expected_tail;  // from the existence check on
    std::vector<std::string> kinds;
  };
  Script exists_fails;
  exists_fails.exists = tokens({error_token(229, "The SELECT permission was denied.", 5, 14)});
  Script single_fails;
  single_fails.single_user =
      tokens({error_token(5061, single_error), error_token(5069, "ALTER DATABASE statement failed.")});
  Script multi_fails;
  multi_fails.multi_user = tokens({error_token(924, multi_error, 1, 14)});
  Script restore_fails;
  restore_fails.restore = tokens({info_token("10 percent processed."), R"({"doneinproc":{}})",
                                  error_token(3201, "Cannot open backup device 'x'. Operating system error 2.", 2),
                                  error_token(3013, "RESTORE DATABASE is terminating abnormally.", 1)});

  Case cases[] = {
      {"existence query fails",
       exists_fails,
       {"P 35.0 Checking database status...",
        "L Database existence check error: " + token_error("The SELECT permission was denied.", 229, 5, 14),
        "L Target database [Sales] does not exist yet; creating anew.", "P 65.0 Restoring database [Sales]...",
        "L Executing: *", "F OK"},
       {"exists (rpc)", "restore"}},
      {"SINGLE_USER fails",
       single_fails,
       {"P 35.0 Checking database status...", "P 45.0 Setting [Sales] to SINGLE_USER...",
        "L Terminating existing connections on [Sales]*",
        "L Warning: Could not set SINGLE_USER: " + token_error(single_error, 5061),
        "P 65.0 Restoring database [Sales]...", "L Executing: *", "P 90.0 Resetting [Sales] to MULTI_USER...",
        "L Setting [Sales] back to MULTI_USER...", "L Database [Sales] is now in MULTI_USER mode.", "F OK"},
       {"exists (rpc)", "single", "restore", "multi"}},
      {"MULTI_USER fails",
       multi_fails,
       {"P 35.0 Checking database status...", "P 45.0 Setting [Sales] to SINGLE_USER...",
        "L Terminating existing connections on [Sales]*", "L Database [Sales] is now in SINGLE_USER mode.",
        "P 65.0 Restoring database [Sales]...", "L Executing: *", "P 90.0 Resetting [Sales] to MULTI_USER...",
        "L Setting [Sales] back to MULTI_USER...",
        "L Warning: Could not reset MULTI_USER: " + token_error(multi_error, 924, 1, 14), "F OK"},
       {"exists (rpc)", "single", "restore", "multi"}},
      {"RESTORE fails with two errors",
       restore_fails,
       {"P 35.0 Checking database status...", "P 45.0 Setting [Sales] to SINGLE_USER...",
        "L Terminating existing connections on [Sales]*", "L Database [Sales] is now in SINGLE_USER mode.",
        "P 65.0 Restoring database [Sales]...", "L Executing: *", "P 90.0 Resetting [Sales] to MULTI_USER...",
        "L Setting [Sales] back to MULTI_USER...", "L Database [Sales] is now in MULTI_USER mode.",
        "F ERROR SQL Restore error: " +
            token_error("Cannot open backup device 'x'. Operating system error 2.", 3201, 2)},
       {"exists (rpc)", "single", "restore", "multi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_peer(c.script);
    fs::path source = backup_file();
    auto received = run(source.string(), remote_server());
    std::vector<std::string> expected = {"P 5.0 Preparing backup source file...", "P 20.0 Connecting to SQL Server...",
                                         "L Connecting to SQL Server '" + remote_server() + "' (master)..."};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    expect_events(received.events, expected);
    EXPECT_EQ(statement_kinds(*peer_), c.kinds);
  }
}

TEST_F(RestoreRun, AFailedRestoreStillCleansUpTheStagedCopyAndExtraction) {
  fs::path folder = server_backup_folder();
  Script script = naming_backup_folder(folder);
  script.restore = tokens({error_token(3201, "Cannot open backup device."),
                           error_token(3013, "RESTORE DATABASE is terminating abnormally.")});
  start_peer(script);
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"backup/Sales.bak", pseudo_random_bytes(20'000)}});

  auto received = run(zip.string(), local_server());
  EXPECT_EQ(received.events.back(), "F ERROR SQL Restore error: " + token_error("Cannot open backup device.", 3201));
  EXPECT_EQ(statement_kinds(*peer_),
            (std::vector<std::string>{"folder", "exists (rpc)", "single", "restore", "multi"}));
  EXPECT_TRUE(folder_contents(folder).empty());           // staged copy deleted
  EXPECT_TRUE(extraction_folders(temp_.path()).empty());  // extracted file and its folder removed
}

// ---- ZIP sources --------------------------------------------------------------------------------

TEST_F(RestoreRun, ZipSourceIsExtractedRestoredAndRemoved) {
  Script script;
  script.exists = absent_target();
  start_peer(script);
  fs::path zip = files_ / "Nightly.ZIP";
  write_zip(zip, {{"readme.txt", "x"}, {"full\\Sales_full.BAK", pseudo_random_bytes(50'000)}});

  auto received = run(zip.string(), remote_server());
  ASSERT_GE(received.events.size(), 3u);
  EXPECT_EQ(received.events[1], "L Extracting .bak file from ZIP archive...");
  const std::string prefix = "L Extracted 'full\\Sales_full.BAK' to '" + temp_.path().string() + "/sql_restore_";
  ASSERT_TRUE(received.events[2].starts_with(prefix)) << received.events[2];
  std::string extracted = received.events[2].substr(std::string("L Extracted 'full\\Sales_full.BAK' to '").size());
  extracted.resize(extracted.size() - 2);  // "'."
  EXPECT_TRUE(extracted.ends_with("/Sales_full.BAK")) << extracted;
  EXPECT_EQ(statement_containing(*peer_, "RESTORE DATABASE"),
            "RESTORE DATABASE [Sales] FROM DISK = N'" + extracted + "' WITH REPLACE, RECOVERY, STATS = 5;");
  EXPECT_EQ(received.events.back(), "F OK");
  EXPECT_TRUE(extraction_folders(temp_.path()).empty());
}

TEST_F(RestoreRun, AFailedExtractionEndsTheRunBeforeAnyConnection) {
  start_peer(Script{});
  fs::path no_backup = files_ / "docs.zip";
  write_zip(no_backup, {{"readme.txt", "x"}});
  fs::path corrupt = files_ / "corrupt.zip";
  write_file(corrupt, "PK\x03\x04 this is not really an archive");
  fs::path damaged = files_ / "damaged.zip";
  write_zip(damaged, {{"Sales.bak", pseudo_random_bytes(100'000)}});
  break_crc(damaged, "Sales.bak");

  struct Case {
    fs::path source;
    std::string outcome;
  } cases[] = {
      {no_backup, "F ERROR ZIP extraction error: No .bak file found inside the ZIP archive."},
      {corrupt, "F ERROR ZIP extraction error: Corrupt zip archive: invalid Zip archive: *"},
      {damaged, "F ERROR ZIP extraction error: Invalid checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    auto received = run(c.source.string(), remote_server());
    expect_events(received.events,
                  {"P 5.0 Preparing backup source file...", "L Extracting .bak file from ZIP archive...", c.outcome});
    EXPECT_TRUE(extraction_folders(temp_.path()).empty());  // nor any partial file
  }
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(RestoreRun, ARefusedConnectionEndsTheRunAndThenRemovesTheExtraction) {
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", pseudo_random_bytes(30'000)}});
  std::uint16_t port = closed_port();
  std::string server = "127.0.0.1:" + std::to_string(port);

  auto [sender, receiver] = engine::create_restore_channel();
  engine::RestoreRequest request{zip.string(), server, "sa", "secret", "Sales", std::move(sender), false};
  ScopedTemporaryFolder scoped(temp_.path());
  auto received = run_restore(std::move(request), receiver);
  expect_events(
      received.events,
      {"P 5.0 Preparing backup source file...", "L Extracting .bak file from ZIP archive...",
       "L Extracted 'Sales.bak' to '" + temp_.path().string() + "/sql_restore_*", "P 20.0 Connecting to SQL Server...",
       "L Connecting to SQL Server '" + server + "' (master)...",
       "F ERROR Failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)"});
  EXPECT_TRUE(extraction_folders(temp_.path()).empty());
}

// ---- a RESTORE that takes its time, or never finishes ----------------------------------------

TEST_F(RestoreRun, ASlowRestoreIsReadToItsFinalDoneBeforeMultiUser) {
  Script script;
  script.restore =
      tokens({info_token("5 percent processed."), R"({"doneinproc":{}})", R"({"sleep_ms":400})",
              info_token("50 percent processed."), R"({"doneinproc":{}})", R"({"sleep_ms":400})",
              info_token("100 percent processed."), R"({"doneinproc":{}})", R"({"sleep_ms":400})",
              info_token("RESTORE DATABASE successfully processed 1 pages in 1.2 seconds."), R"({"done":{}})"});
  start_peer(script);
  fs::path source = backup_file();
  auto received = run(source.string(), remote_server());

  EXPECT_EQ(received.events.back(), "F OK");
  std::size_t executing = received.index_of("L Executing: ");
  std::size_t multi = received.index_of("P 90.0 Resetting [Sales] to MULTI_USER...");
  ASSERT_LT(executing, multi);
  ASSERT_LT(multi, received.events.size());
  EXPECT_EQ(multi, executing + 1);  // no progress of its own while the RESTORE runs
  EXPECT_GE(received.times[multi] - received.times[executing], std::chrono::milliseconds(1150));
  EXPECT_EQ(statement_kinds(*peer_), (std::vector<std::string>{"exists (rpc)", "single", "restore", "multi"}));
  // A statement sent while the reply was still coming would have been a protocol error.
  EXPECT_EQ(peer_->log().find("while a reply is in progress"), std::string::npos) << peer_->log();
}

TEST_F(RestoreRun, AConnectionDroppedDuringTheRestoreEndsInAnErrorAndCleansUp) {
  fs::path folder = server_backup_folder();
  Script script = naming_backup_folder(folder);
  script.restore =
      tokens({info_token("10 percent processed."), R"({"doneinproc":{}})", R"({"sleep_ms":100})", R"({"close":true})"});
  start_peer(script);
  fs::path source = backup_file();
  auto received = run(source.string(), local_server());

  std::size_t executing = received.index_of("L Executing: ");
  ASSERT_LT(executing, received.events.size());
  std::vector<std::string> tail(received.events.begin() + static_cast<long>(executing) + 1, received.events.end());
  expect_events(tail, {"P 90.0 Resetting [Sales] to MULTI_USER...", "L Setting [Sales] back to MULTI_USER...",
                       "L Warning: Could not reset MULTI_USER: *",
                       "F ERROR SQL Restore error: An error occured during the attempt of performing I/O: *"});
  EXPECT_TRUE(folder_contents(folder).empty());
}

// ---- the user's limits and settings -------------------------------------------------------

// engine-probe (the engine's driver, which starts as the program does) in a child process of
// its own, with `temporary` as its temporary folder, printing into `output`. The ending signals
// are at their default action, as a session hands them over, whatever this test was given.
class ProbeRun {
 public:
  // `wrapper`: a command the probe runs under (strace, which can widen an instant of the run).
  ProbeRun(const std::vector<std::string>& arguments, const fs::path& temporary, fs::path output,
           std::optional<rlim_t> file_size_limit = std::nullopt, std::vector<std::string> wrapper = {},
           std::optional<rlim_t> descriptor_limit = std::nullopt)
      : output_(std::move(output)), wrapped_(!wrapper.empty()) {
    std::vector<std::string> argument_texts = std::move(wrapper);
    argument_texts.insert(argument_texts.end(), {ENGINE_PROBE_PATH, "restore"});
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts = {"TMPDIR=" + temporary.string()};
    for (char** variable = environ; *variable; ++variable) {
      if (!std::string_view(*variable).starts_with("TMPDIR=")) environment_texts.emplace_back(*variable);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argument_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, 1) < 0) ::_exit(126);
      // Only what a session hands a program: a descriptor limit counts the probe's own alone.
      ::close_range(3, ~0U, 0);
      if (file_size_limit) {
        rlimit limited{*file_size_limit, *file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) ::_exit(126);
      }
      if (descriptor_limit) {
        rlimit limited{*descriptor_limit, *descriptor_limit};
        if (::setrlimit(RLIMIT_NOFILE, &limited) != 0) ::_exit(126);
      }
      for (int number : {SIGXFSZ, SIGTERM, SIGHUP, SIGINT}) ::signal(number, SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~ProbeRun() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  std::string printed() const { return read_file(output_); }
  // What follows `prefix` on the first printed line that starts with it, waiting up to 20 s for
  // it; absent when no such line came.
  std::optional<std::string> wait_for_line(const std::string& prefix) const {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    do {
      std::istringstream lines(printed());
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return std::nullopt;
  }
  // The probe itself: under a wrapper, the wrapper's child.
  pid_t probe_pid() const {
    if (!wrapped_) return pid_;
    for (int tries = 0; tries < 500; ++tries) {
      std::istringstream children(
          read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
      pid_t child = 0;
      if (children >> child) return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid_;
  }
  void signal(int number) const { ::kill(probe_pid(), number); }
  // The wait status.
  int wait() {
    if (!status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
    return *status_;
  }

 private:
  fs::path output_;
  bool wrapped_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The probe with files that may grow to `limit` bytes and SIGXFSZ at its default action, which
// ends a process that writes past the limit. Returns the wait status and what it printed.
std::pair<int, std::string> run_probe_with_file_size_limit(const std::vector<std::string>& arguments,
                                                           const fs::path& temporary, const fs::path& output,
                                                           rlim_t limit) {
  ProbeRun probe(arguments, temporary, output, limit);
  int status = probe.wait();
  return {status, probe.printed()};
}

// A file-size limit (ulimit -f) smaller than the backup: the copy or the extraction fails as
// any write failure does, with its warning or its error, and nothing is left behind.
TEST_F(RestoreRun, AFileSizeLimitEndsInTheRunsOwnWarningOrError) {
  fs::path folder = server_backup_folder();
  Script script = naming_backup_folder(folder);
  script.exists = absent_target();
  start_peer(script);
  fs::path plain = backup_file("Sales.bak", 1 << 20);
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", pseudo_random_bytes(1 << 20), false}});
  TempFolder output;

  struct Case {
    fs::path source;
    const char* expected_line;
    const char* outcome;
  } cases[] = {
      {plain,
       "LOG Warning: could not copy to SQL backup folder (File too large (os error 27)). Restoring directly from "
       "the source path.",
       "FINISHED OK"},
      {zip, "LOG Extracting .bak file from ZIP archive...",
       "FINISHED ERROR ZIP extraction error: File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    auto [status, printed] = run_probe_with_file_size_limit(
        {c.source.string(), local_server(), "sa", "secret", "Sales", "0"}, temp_.path(), output / "printed", 64 * 1024);
    ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "") << "\n" << printed;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(printed.find(std::string(c.expected_line) + "\n"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with(std::string(c.outcome) + "\n")) << printed;
    EXPECT_TRUE(folder_contents(folder).empty());
    EXPECT_TRUE(folder_contents(temp_.path()).empty());
  }
}

// A relative $TMPDIR is the user's working folder's business: the server, which has a working
// folder of its own, is given the extracted backup's absolute path.
TEST_F(RestoreRun, ARelativeTemporaryFolderReachesTheServerAsAnAbsolutePath) {
  Script script;
  script.exists = absent_target();
  start_peer(script);
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", pseudo_random_bytes(10'000)}});
  fs::create_directories(files_ / "work" / "relative_tmp");

  Received received;
  fs::path working_folder = fs::current_path();
  fs::current_path(files_ / "work");
  {
    auto [sender, receiver] = engine::create_restore_channel();
    ScopedTemporaryFolder scoped("relative_tmp");
    received = run_restore(
        engine::RestoreRequest{zip.string(), remote_server(), "sa", "secret", "Sales", std::move(sender), false},
        receiver);
  }
  fs::current_path(working_folder);

  EXPECT_EQ(received.events.back(), "F OK");
  auto restore = statement_containing(*peer_, "RESTORE DATABASE");
  ASSERT_TRUE(restore);
  const std::string expected_start =
      "RESTORE DATABASE [Sales] FROM DISK = N'" + (files_ / "work" / "relative_tmp").string() + "/sql_restore_";
  EXPECT_TRUE(restore->starts_with(expected_start)) << *restore;
  EXPECT_TRUE(folder_contents(files_ / "work" / "relative_tmp").empty());
}

// ---- a server that speaks unasked or sends without end ------------------------------------------

// A stray message after the login once shifted every reply by one: the existence check read
// the login's stray DONE, each statement the reply of the one before, and a RESTORE the server
// refused ended in success. The run and the database list now fail with a protocol error.
TEST_F(RestoreRun, AMessageNobodyAskedForFailsTheRunAndTheList) {
  Script script;
  script.restore = tokens({error_token(3201, "Cannot open backup device 'x'. Operating system error 2.", 2),
                           error_token(3013, "RESTORE DATABASE is terminating abnormally.")});
  std::string scenario = script.scenario();
  scenario.insert(scenario.size() - 1, R"(,"unsolicited":{"after_login":true})");
  peer_.emplace(scenario);
  fs::path source = backup_file();

  auto received = run(source.string(), remote_server());
  expect_events(received.events,
                {"P 5.0 Preparing backup source file...", "P 20.0 Connecting to SQL Server...",
                 "L Connecting to SQL Server '" + remote_server() + "' (master)...",
                 "F ERROR SQL Server login handshake error: Protocol error: unexpected data after the login response"});
  EXPECT_TRUE(statement_kinds(*peer_).empty());

  auto listed = engine::list_user_databases(remote_server(), "sa", "secret", false);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(),
            "SQL Server login handshake error: Protocol error: unexpected data after the login response");
}

TEST_F(RestoreRun, AMessageAfterAReplyFailsTheRunBeforeTheNextStatementGoesOut) {
  Script script;  // the target exists: the existence check's reply is followed by a stray DONE
  std::string scenario = script.scenario();
  scenario.insert(scenario.size() - 1, R"(,"unsolicited":{"after_reply":0})");
  peer_.emplace(scenario);
  fs::path source = backup_file();

  auto received = run(source.string(), remote_server());
  const std::string stray = "Protocol error: unexpected data from the server before a request";
  expect_events(
      received.events,
      {"P 5.0 Preparing backup source file...", "P 20.0 Connecting to SQL Server...",
       "L Connecting to SQL Server '" + remote_server() + "' (master)...", "P 35.0 Checking database status...",
       "P 45.0 Setting [Sales] to SINGLE_USER...", "L Terminating existing connections on [Sales]*",
       "L Warning: Could not set SINGLE_USER: " + stray, "P 65.0 Restoring database [Sales]...", "L Executing: *",
       "P 90.0 Resetting [Sales] to MULTI_USER...", "L Setting [Sales] back to MULTI_USER...",
       "L Warning: Could not reset MULTI_USER: " + stray, "F ERROR SQL Restore error: " + stray});
  EXPECT_EQ(statement_kinds(*peer_), std::vector<std::string>{"exists (rpc)"});
}

// The backup folder query and the existence check each expect one row; rows without end are
// cut off, the connection is dropped (the peer sees the client leave), and the run fails with
// the protocol error instead of reading for as long as the server sends.
TEST_F(RestoreRun, RowsWithoutEndInTheLookupsFailTheRun) {
  struct Case {
    const char* name;
    const char* match;
    bool local;
    std::string expected_error;
  } cases[] = {
      {"backup folder query", "InstanceDefaultBackupPath", true,
       "Protocol error: the backup folder query returns more than 1000 rows"},
      {"existence check", "DB_ID(", false, "Protocol error: the database existence check returns more than 1000 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.folder = folder_rows({server_backup_folder().string()});
    std::string scenario = script.scenario();
    scenario.insert(scenario.size() - 1, std::string(R"(,"endless_rows":{"match":)") + json(c.match) +
                                             R"(,"columns":[{"name":"","type":"nvarchar","length":512}],"row":[)" +
                                             json(server_backup_folder().string()) + "]}");
    peer_.emplace(scenario);
    fs::path source = backup_file();
    const std::string server = c.local ? local_server() : remote_server();

    auto received = run(source.string(), server);
    EXPECT_EQ(received.events.back(), "F ERROR SQL Restore error: " + c.expected_error);
    EXPECT_EQ(received.index_of("L Copying backup to"), received.events.size());  // no copy for an untrusted reply
    EXPECT_EQ(statement_kinds(*peer_), std::vector<std::string>{c.local ? "folder" : "exists (rpc)"});
    EXPECT_TRUE(folder_contents(server_backup_folder()).empty());
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (peer_->log().find("endless rows stopped") == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(peer_->log().find("endless rows stopped"), std::string::npos) << peer_->log();
  }
}

// ---- a run that ends early ---------------------------------------------------------------------

// The path inside "'...'" at the start of `text`, as the probe prints it after a line's prefix.
std::string quoted_path(const std::optional<std::string>& text) {
  if (!text) return {};
  return text->substr(0, text->find('\''));
}

// A run of a ZIP holding "Sales.bak", killed outright (SIGKILL, as a crash or a power cut) while
// its server restores: the staged copy and the extraction folder it leaves behind.
std::pair<fs::path, fs::path> run_and_kill(const std::vector<std::string>& arguments, const fs::path& temporary,
                                           const fs::path& output) {
  ProbeRun killed(arguments, temporary, output);
  EXPECT_TRUE(killed.wait_for_line("LOG Executing: ")) << killed.printed();
  killed.signal(SIGKILL);
  killed.wait();
  const fs::path copy = quoted_path(killed.wait_for_line("LOG Copying backup to '"));
  const fs::path folder = fs::path(quoted_path(killed.wait_for_line("LOG Extracted 'Sales.bak' to '"))).parent_path();
  EXPECT_TRUE(fs::exists(copy)) << killed.printed();
  EXPECT_TRUE(fs::exists(folder)) << killed.printed();
  return {copy, folder};
}

std::string restore_read_at_end(const testpeer::Peer& peer, const std::string& path) {
  for (const auto& record : peer.requests()) {
    if (testpeer::json_string_member(record, "kind") == "restore_read" &&
        testpeer::json_string_member(record, "path") == path) {
      return testpeer::json_string_member(record, "at_start").value_or("(unread)") + " " +
             testpeer::json_string_member(record, "at_end").value_or("(unread)");
    }
  }
  return "(no RESTORE)";
}

// A logout (SIGHUP), a kill (SIGTERM) or Ctrl+C (SIGINT) while the server restores from the
// staged copy of a ZIP's backup: the process ends by that signal, as it did, and takes the
// staged copy and the extraction folder with it.
TEST_F(RestoreRun, AnEndingSignalDuringTheRestoreLeavesNothingBehind) {
  fs::path folder = server_backup_folder();
  Script script = naming_backup_folder(folder);
  script.restore = tokens({info_token("5 percent processed."), R"({"doneinproc":{}})", R"({"sleep_ms":30000})"});
  start_peer(script);
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", pseudo_random_bytes(300'000)}});
  TempFolder output;
  for (int number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    ProbeRun probe({zip.string(), local_server(), "sa", "secret", "Sales", "0"}, temp_.path(),
                   output / ("printed_" + std::to_string(number)));
    ASSERT_TRUE(probe.wait_for_line("LOG Executing: ")) << probe.printed();
    ASSERT_EQ(staging_files_in(folder), 1u);
    ASSERT_EQ(extraction_folders(temp_.path()).size(), 1u);
    probe.signal(number);
    int status = probe.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status << "\n" << probe.printed();
    EXPECT_TRUE(folder_contents(folder).empty());
    EXPECT_TRUE(folder_contents(temp_.path()).empty());
  }
}

// strace, where it can trace here: widens an instant of a run by holding every return from the
// system calls `calls` for `microseconds`.
std::optional<std::vector<std::string>> delaying(const std::string& calls, int microseconds) {
  static const bool can_trace = std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
  if (!can_trace) return std::nullopt;
  return std::vector<std::string>{"/usr/bin/strace",
                                  "-f",
                                  "-o",
                                  "/dev/null",
                                  "-e",
                                  "trace=" + calls,
                                  "-e",
                                  "inject=" + calls + ":delay_exit=" + std::to_string(microseconds)};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An ending signal in the instant right after a run file is made (the staged copy's first change
// of access, the extraction folder's mkdir, each widened here): the file is held before the
// signal is taken, and goes with the process, which still dies by the signal.
TEST_F(RestoreRun, AnEndingSignalRightAfterARunFileIsMadeLeavesNothingBehind) {
  fs::path folder = server_backup_folder();
  start_peer(naming_backup_folder(folder));
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", pseudo_random_bytes(10'000)}});
  const fs::path bak = backup_file();
  TempFolder output;
  struct Case {
    const char* name;
    fs::path source;
    const char* calls;
    std::function<bool()> made;
  } cases[] = {
      {"the staged copy", bak, "fchmod", [&] { return staging_files_in(folder) == 1; }},
      {"the extraction folder", zip, "mkdir,mkdirat", [&] { return extraction_folders(temp_.path()).size() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrapper = delaying(c.calls, 2'000'000);
    if (!wrapper) GTEST_SKIP() << "strace cannot trace here";
    ProbeRun probe({c.source.string(), local_server(), "sa", "secret", "Sales", "0"}, temp_.path(), output / c.calls,
                   std::nullopt, *wrapper);
    ASSERT_TRUE(wait_until(c.made)) << probe.printed();
    probe.signal(SIGTERM);
    int status = probe.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << probe.printed();
    EXPECT_TRUE(folder_contents(folder).empty());
    EXPECT_TRUE(folder_contents(temp_.path()).empty());
  }
}

// A second ending signal (a logout's SIGHUP after a SIGTERM) while the first one's removal, run
// by the thread that was making the extraction folder, checks that folder: the signal's own
// removal, which ends the process, still takes the folder along.
TEST_F(RestoreRun, ASecondEndingSignalDuringTheFirstOnesRemovalLeavesNothingBehind) {
  if (!delaying("mkdirat", 0)) GTEST_SKIP() << "strace cannot trace here";
  start_peer(naming_backup_folder(server_backup_folder()));
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", pseudo_random_bytes(10'000)}});
  TempFolder output;
  const fs::path trace = output / "trace";
  // The folder's mkdir widened, so that the first signal comes while it is being made; every
  // stat widened, so that the second one comes while the removal checks the folder's path.
  ProbeRun probe({zip.string(), local_server(), "sa", "secret", "Sales", "0"}, temp_.path(), output / "printed",
                 std::nullopt,
                 {"/usr/bin/strace", "-f", "-o", trace.string(), "-e", "trace=mkdirat,newfstatat", "-e",
                  "inject=mkdirat:delay_exit=1000000", "-e", "inject=newfstatat:delay_exit=150000"});
  ASSERT_TRUE(wait_until([&] { return extraction_folders(temp_.path()).size() == 1; })) << probe.printed();
  probe.signal(SIGTERM);
  const std::string checked = "newfstatat(AT_FDCWD, \"" + extraction_folders(temp_.path()).front().string() + "\"";
  ASSERT_TRUE(wait_until([&] { return read_file(trace).find(checked) != std::string::npos; })) << read_file(trace);
  probe.signal(SIGHUP);
  int status = probe.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << probe.printed();
  EXPECT_TRUE(folder_contents(temp_.path()).empty());
}

// A second local user who may read the server's backup folder (its group) watches it, opens each
// new file the moment it can and locks it, with the instant between the copy's first change of
// access and its lock widened here: the run never waits on that user, ends as the server does,
// and leaves nothing.
TEST_F(RestoreRun, AnotherUserLockingTheNewCopyCannotMakeTheRunWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  auto wrapper = delaying("fchmod", 2'000'000);
  if (!wrapper) GTEST_SKIP() << "strace cannot trace here";
  const gid_t server_group = 54362;
  const other_account::Account neighbour{54361, 54361, {54361, server_group}};
  ASSERT_EQ(::chmod(files_.path().c_str(), 0711), 0);
  fs::path folder = server_backup_folder();
  ASSERT_EQ(::chown(folder.c_str(), 0, server_group), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
  start_peer(naming_backup_folder(folder));
  const fs::path bak = backup_file();

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    if (::setgroups(neighbour.groups.size(), neighbour.groups.data()) != 0 || ::setgid(neighbour.gid) != 0 ||
        ::setuid(neighbour.uid) != 0) {
      ::_exit(126);
    }
    int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    alignas(inotify_event) char events[4096];
    for (;;) {
      ssize_t got = ::read(watch, events, sizeof events);
      if (got <= 0) ::_exit(4);
      for (char* at = events; at < events + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->len == 0) continue;
        const fs::path path = folder / event->name;
        // Open the moment it can, and lock, for as long as it likes.
        for (int tries = 0; tries < 2'000'000; ++tries) {
          int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            break;
          }
          if (errno == ENOENT) break;
        }
      }
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  TempFolder output;
  ProbeRun probe({bak.string(), local_server(), "sa", "secret", "Sales", "0"}, temp_.path(), output / "printed",
                 std::nullopt, *wrapper);
  const bool ended =
      wait_until([&] { return probe.printed().find("FINISHED") != std::string::npos; }, std::chrono::seconds(40));
  EXPECT_TRUE(ended) << "the run waits:\n" << probe.printed();
  probe.signal(SIGKILL);
  probe.wait();
  ::kill(watcher, SIGKILL);
  ::waitpid(watcher, nullptr, 0);
  EXPECT_TRUE(probe.printed().ends_with("FINISHED OK\n")) << probe.printed();
  EXPECT_NE(probe.printed().find("LOG Copied "), std::string::npos) << probe.printed();
  EXPECT_TRUE(folder_contents(folder).empty());
}

// A run at the edge of its descriptor limit (ulimit -n), with a second run made meanwhile from
// start to end (its sweep of leftovers first): every file the run goes on with is held, so the
// second run leaves the file the RESTORE names, and a run that ends in success ends so only for the bytes the server
// read from it to the end. Whatever fails on the way leaves nothing behind.
TEST_F(RestoreRun, AtTheDescriptorLimitALiveRunsFilesStayAndSuccessMeansTheServerReadThem) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks open descriptors (a pipe to test memory before they read it), and
  // at the limit they report the program's valid objects as invalid.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  fs::path folder = server_backup_folder();
  const std::string data = pseudo_random_bytes(100'000, 5);
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", data}});
  TempFolder output;
  // The second run: a plain backup to a server of its own on this machine, naming the same folder.
  const fs::path second_source = backup_file("Stock.bak");
  testpeer::Peer second_server(naming_backup_folder(folder).scenario());
  bool from_copy = false, from_extraction = false;  // the edges the limits are to reach
  for (rlim_t limit = rlim_t{5}; limit <= rlim_t{24}; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    const fs::path signal = output / ("sweep done " + std::to_string(limit));
    std::string scenario = naming_backup_folder(folder).scenario();
    scenario.insert(scenario.size() - 1,
                    R"(,"restore_reads":{"together":1,"hold_ms":0,"signal":)" + json(signal.string()) + "}");
    peer_.emplace(scenario);
    ProbeRun probe({zip.string(), local_server(), "sa", "secret", "Sales", "0"}, temp_.path(),
                   output / std::to_string(limit), std::nullopt, {}, limit);
    const std::string executing = "LOG Executing: RESTORE DATABASE [Sales] FROM DISK = N'";
    ASSERT_TRUE(wait_until([&] {
      const std::string printed = probe.printed();
      return printed.find(executing) != std::string::npos || printed.find("FINISHED") != std::string::npos;
    })) << probe.printed();
    std::string restored;
    if (probe.printed().find(executing) != std::string::npos) {
      auto line = probe.wait_for_line(executing);
      restored = quoted_path(line);
      ProbeRun second({second_source.string(), second_server.address(), "sa", "secret", "Stock", "0"}, temp_.path(),
                      output / ("second " + std::to_string(limit)));
      second.wait();
      EXPECT_TRUE(second.printed().ends_with("FINISHED OK\n")) << second.printed();
      EXPECT_TRUE(fs::exists(restored)) << restored;
      write_file(signal, "");
    }
    probe.wait();
    const std::string printed = probe.printed();
    const std::string last = printed.substr(printed.rfind("\nFINISHED") + 1);
    if (!restored.empty()) (restored.starts_with(folder.string()) ? from_copy : from_extraction) = true;
    if (last == "FINISHED OK\n") {
      EXPECT_EQ(restore_read_at_end(*peer_, restored), sha256_hex(data) + " " + sha256_hex(data)) << printed;
    }
    EXPECT_TRUE(folder_contents(folder).empty()) << printed;
    EXPECT_TRUE(folder_contents(temp_.path()).empty()) << printed;
  }
  EXPECT_TRUE(from_copy && from_extraction) << "the limits no longer reach a failing copy and a whole one";
}

// A run killed outright (SIGKILL, as a crash or a power cut) cleans up nothing. The next run
// removes what it left, while the files of a run still going in another process stay: that run
// ends as it would have, its RESTORE reading its own bytes to the end.
TEST_F(RestoreRun, TheNextRunRemovesAKilledRunsFilesAndLeavesARunStillGoing) {
  fs::path folder = server_backup_folder();
  Script slow = naming_backup_folder(folder);
  slow.exists = absent_target();
  slow.restore_reads = {{1, 4000}};
  testpeer::Peer slow_peer(slow.scenario());
  Script quick = naming_backup_folder(folder);
  quick.exists = absent_target();
  start_peer(quick);
  const std::string going_data = pseudo_random_bytes(200'000, 2);
  write_zip(files_ / "Killed.zip", {{"Sales.bak", pseudo_random_bytes(200'000, 1)}});
  write_zip(files_ / "Going.zip", {{"Stock.bak", going_data}});
  TempFolder output;
  auto arguments = [&](const char* zip, const char* database) {
    return std::vector<std::string>{(files_ / zip).string(), slow_peer.address(), "sa", "secret", database, "0"};
  };

  const auto [killed_copy, killed_folder] =
      run_and_kill(arguments("Killed.zip", "Sales"), temp_.path(), output / "killed");
  ASSERT_FALSE(HasFailure());

  ProbeRun going(arguments("Going.zip", "Stock"), temp_.path(), output / "going");
  ASSERT_TRUE(going.wait_for_line("LOG Executing: ")) << going.printed();
  const std::string going_copy = quoted_path(going.wait_for_line("LOG Copying backup to '"));
  const fs::path going_folder =
      fs::path(quoted_path(going.wait_for_line("LOG Extracted 'Stock.bak' to '"))).parent_path();

  auto next = run(backup_file().string(), local_server());
  EXPECT_EQ(next.events.back(), "F OK");
  EXPECT_FALSE(fs::exists(killed_copy));
  EXPECT_FALSE(fs::exists(killed_folder));
  EXPECT_TRUE(fs::exists(going_copy));
  EXPECT_TRUE(fs::exists(going_folder));

  int status = going.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(going.printed().ends_with("FINISHED OK\n")) << going.printed();
  EXPECT_EQ(restore_read_at_end(slow_peer, going_copy), sha256_hex(going_data) + " " + sha256_hex(going_data));
  EXPECT_TRUE(folder_contents(folder).empty());
  EXPECT_TRUE(folder_contents(temp_.path()).empty());
}

// What a run removes as an earlier run's leftover is only what a run of this program made and
// recorded: whatever merely carries such a name stays, the user's own folders (made under any
// umask, holding files and subfolders, or with a file system mounted on them) and another user's
// files alike, while the files of a run killed outright are still removed by the next run.
TEST_F(RestoreRun, OnlyWhatAKilledRunMadeGoesNeverWhatMerelyCarriesItsName) {
  fs::path folder = server_backup_folder();
  auto file = [](const fs::path& path) { write_file(path, "left behind"); };
  auto folder_with_file = [](const fs::path& path) {
    fs::create_directory(path);
    write_file(path / "Sales.bak", "left behind");
  };
  auto private_folder_with_file = [](const fs::path& path) {
    mode_t old_mask = ::umask(077);
    fs::create_directory(path);
    write_file(path / "Sales.bak", "left behind");
    ::umask(old_mask);
  };
  auto folder_with_subfolder = [](const fs::path& path) {
    fs::create_directories(path / "inner");
    write_file(path / "Sales.bak", "left behind");
    write_file(path / "inner" / "Sales.bak", "left behind");
  };
  const bool root = ::geteuid() == 0;  // only root can give a file to another user, or mount
  auto mounted_folder = [](const fs::path& path) {
    fs::create_directory(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") != 0) return;
    write_file(path / "Sales.bak", "left behind");
  };
  struct Case {
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool another_owner = false;
    bool needs_root = false;
  } cases[] = {
      {temp_ / "sql_restore_1700000000000", folder_with_file},
      {temp_ / "sql_restore_1700000000001", private_folder_with_file},
      {temp_ / "sql_restore_1700000000002", folder_with_subfolder},
      {temp_ / "sql_restore_1700000000003", mounted_folder, false, true},
      {temp_ / "sql_restore_1718000000123_0123456789abcdef", folder_with_file},
      {temp_ / "sql_restore_1718000000124", file},
      {temp_ / "sql_restore_1718000000125", folder_with_file, true, true},
      {folder / "Orvandelle_Pelvarisco_tmp_0123456789abcdef.bak", file},
      {folder / "Orvandelle_Pelvarisco_tmp_1123456789abcdef.bak", folder_with_file},
      {folder / "Orvandelle_Pelvarisco_tmp_2123456789abcdef.bak", file, true, true},
  };
  // Every file under a path, with its bytes.
  auto snapshot = [](const fs::path& path) {
    std::vector<std::string> seen;
    if (!fs::is_directory(fs::symlink_status(path))) return seen;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      seen.push_back(entry.path().string() + (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
    }
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  std::vector<std::vector<std::string>> before;
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    c.make(c.path);
    if (c.another_owner) {
      ASSERT_EQ(::lchown(c.path.c_str(), 54321, 54321), 0);
    }
    before.push_back(snapshot(c.path));
  }

  Script slow = naming_backup_folder(folder);
  slow.exists = absent_target();
  slow.restore = tokens({info_token("5 percent processed."), R"({"doneinproc":{}})", R"({"sleep_ms":30000})"});
  testpeer::Peer slow_peer(slow.scenario());
  write_zip(files_ / "Killed.zip", {{"Sales.bak", pseudo_random_bytes(10'000, 1)}});
  TempFolder output;
  const auto [killed_copy, killed_folder] =
      run_and_kill({(files_ / "Killed.zip").string(), slow_peer.address(), "sa", "secret", "Sales", "0"}, temp_.path(),
                   output / "killed");
  ASSERT_FALSE(HasFailure());

  start_peer(naming_backup_folder(folder));
  fs::path zip = files_ / "Sales.zip";
  write_zip(zip, {{"Sales.bak", pseudo_random_bytes(10'000)}});
  auto received = run(zip.string(), local_server());
  EXPECT_EQ(received.events.back(), "F OK");
  EXPECT_FALSE(fs::exists(killed_copy));
  EXPECT_FALSE(fs::exists(killed_folder));
  std::size_t index = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.path.filename();
    EXPECT_EQ(snapshot(c.path), before[index++]) << c.path.filename();
    ::umount2(c.path.c_str(), MNT_DETACH);
  }
}

// The bound counts rows: the most rows a lookup may return still make a run, one more fails it.
TEST_F(RestoreRun, TheLookupBoundLetsItsRowsThroughAndStopsOneMore) {
  struct Case {
    const char* name;
    bool folder_query;  // else the existence check
    std::size_t rows;
    std::string expected_end;
  } cases[] = {
      {"backup folder query, at the bound", true, 1000, "F OK"},
      {"backup folder query, one more", true, 1001,
       "F ERROR SQL Restore error: Protocol error: the backup folder query returns more than 1000 rows"},
      {"existence check, at the bound", false, 1000, "F OK"},
      {"existence check, one more", false, 1001,
       "F ERROR SQL Restore error: Protocol error: the database existence check returns more than 1000 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = server_backup_folder();
    Script script = naming_backup_folder(folder);
    std::string& reply = c.folder_query ? script.folder : script.exists;
    reply = "[" + (c.folder_query ? TEXT_COLUMN : INT_COLUMN);
    for (std::size_t i = 0; i < c.rows; ++i) {
      reply += c.folder_query ? R"(,{"row":[)" + json(folder.string()) + "]}" : R"(,{"row":[7]})";
    }
    reply += "]";
    start_peer(script);
    fs::path source = backup_file();

    auto received = run(source.string(), c.folder_query ? local_server() : remote_server());
    EXPECT_EQ(received.events.back(), c.expected_end);
    const bool passes = c.expected_end == "F OK";
    const std::optional<std::string> restore = statement_containing(*peer_, "RESTORE DATABASE");
    EXPECT_EQ(restore.has_value(), passes);
    if (restore && c.folder_query) {
      EXPECT_NE(restore->find(folder.string() + "/Orvandelle_Pelvarisco_tmp_"), std::string::npos) << *restore;
    }
    if (!c.folder_query) {
      EXPECT_EQ(statement_containing(*peer_, "SET SINGLE_USER").has_value(), passes);
    }
    EXPECT_TRUE(folder_contents(folder).empty());
  }
}

// ---- nobody listening any more --------------------------------------------------------------

TEST_F(RestoreRun, TheRunGoesOnToItsEndWhenTheReceiverIsGone) {
  fs::path folder = server_backup_folder();
  Script script = naming_backup_folder(folder);
  script.restore = tokens({R"({"sleep_ms":300})", R"({"done":{}})"});
  start_peer(script);
  fs::path source = backup_file();
  {
    ScopedTemporaryFolder scoped(temp_.path());
    auto [sender, receiver] = engine::create_restore_channel();
    engine::start_restore_worker(
        engine::RestoreRequest{source.string(), local_server(), "sa", "secret", "Sales", std::move(sender), false});
    receiver.receive();  // the first event; then the user interface goes away
  }
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && !(statement_kinds(*peer_).size() == 5 && folder_contents(folder).empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(statement_kinds(*peer_),
            (std::vector<std::string>{"folder", "exists (rpc)", "single", "restore", "multi"}));
  EXPECT_TRUE(folder_contents(folder).empty());  // clean-up ran too
}

}  // namespace
