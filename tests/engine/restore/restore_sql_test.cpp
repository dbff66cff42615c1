/*
 * Tests for the T-SQL text built by the restore workflow: the escaping helpers, the four
 * statements, the local-server check and the staging file name. Statements are checked two ways,
 * as exact strings and through tokenize(). tokenize() reads quoted identifiers and literals the
 * way the server splits them, so a badly escaped name would show up as extra tokens.
 * is_local_server is driven through the COMPUTERNAME environment variable that ComputerName sets
 * for a scope.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/restore/restore_workflow.h"

namespace {

// escape_identifier doubles only ']' and escape_literal doubles only '\''. The other quote
// character passes through unchanged, for example "[a]]b'" becomes "[a]]]]b'".
TEST(Escaping, DoublesOnlyTheClosingCharacter) {
  EXPECT_EQ(engine::escape_identifier("Sales]2024"), "Sales]]2024");
  EXPECT_EQ(engine::escape_identifier("[a]]b'"), "[a]]]]b'");
  EXPECT_EQ(engine::escape_literal("O'Brien"), "O''Brien");
  EXPECT_EQ(engine::escape_literal("''x]"), "''''x]");
  EXPECT_EQ(engine::escape_literal(""), "");
}

// A small reading of T-SQL the way the server's parser splits it: bracketed identifiers with
// "]]", string literals with "''", words, and single punctuation characters.
struct Token {
  // Word is a run of letters, digits and '_'. Identifier is a bracketed name, Literal is a quoted
  // string, and Punctuation is any other single character.
  enum Kind { Word, Identifier, Literal, Punctuation } kind;
  std::string text;  // identifiers and literals decoded
  bool operator==(const Token&) const = default;
};

// Returns nullopt when a bracket or quote is never closed. For example, "[a]]b] ;" gives
// Identifier "a]b" and then Punctuation ";".
std::optional<std::vector<Token>> tokenize(const std::string& sql) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // The lambda is entered with i on the opening character, which the ++i skips. On return, i sits
  // just past the closing character.
  auto quoted = [&](char close) -> std::optional<std::string> {
    std::string decoded;
    for (++i; i < sql.size(); ++i) {
      if (sql[i] == close) {
        // A doubled closing character stands for one literal character and does not end the token.
        if (i + 1 < sql.size() && sql[i + 1] == close) {
          decoded += close;
          ++i;
          continue;
        }
        ++i;
        return decoded;
      }
      decoded += sql[i];
    }
    return std::nullopt;  // never closed
  };
  while (i < sql.size()) {
    char c = sql[i];
    // Only a plain space is skipped; a tab or newline becomes a Punctuation token and would fail a
    // comparison.
    if (c == ' ') {
      ++i;
    } else if (c == '[') {
      auto text = quoted(']');
      if (!text) return std::nullopt;
      tokens.push_back({Token::Identifier, *text});
    } else if (c == '\'' || (c == 'N' && i + 1 < sql.size() && sql[i + 1] == '\'')) {
      if (c == 'N') ++i;
      auto text = quoted('\'');
      if (!text) return std::nullopt;
      tokens.push_back({Token::Literal, *text});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = i;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) ++i;
      tokens.push_back({Token::Word, sql.substr(start, i - start)});
    } else {
      tokens.push_back({Token::Punctuation, std::string(1, c)});
      ++i;
    }
  }
  return tokens;
}

// Builds expected Word and Punctuation tokens with the same rule as tokenize: a single
// non-alphanumeric character is Punctuation, so "5" stays a Word.
std::vector<Token> words(std::initializer_list<const char*> list) {
  std::vector<Token> tokens;
  for (const char* w : list) {
    std::string s(w);
    bool punctuation = s.size() == 1 && !std::isalnum(static_cast<unsigned char>(s[0]));
    tokens.push_back({punctuation ? Token::Punctuation : Token::Word, s});
  }
  return tokens;
}

std::vector<Token> join(std::vector<std::vector<Token>> parts) {
  std::vector<Token> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Names carrying closing brackets, quotes, statement separators, comment markers and non-ASCII
// text.
const char* const HOSTILE_NAMES[] = {
    "Sales]2024",
    "x]; DROP DATABASE master; --",
    "x'; DROP DATABASE master; --",
    "a]]]'''",
    "]",
    "'",
    "Продажи ]' 2024",
};

// Each name must come back as exactly one Identifier or Literal equal to the raw name. If escaping
// leaked a ']', "x]; DROP DATABASE master; --" would split into Identifier "x", Punctuation ";"
// and further Words.
TEST(Statements, AHostileNameStaysOneIdentifierOrOneLiteral) {
  // The path holds both a quote and a bracket, so the literal's escaping is tested inside RESTORE
  // too.
  const std::string path = "/srv/it's]here/x'; SHUTDOWN; --.bak";
  for (const char* name : HOSTILE_NAMES) {
    auto restore = tokenize(engine::restore_database_sql(name, path));
    ASSERT_TRUE(restore) << name;
    EXPECT_EQ(*restore, join({words({"RESTORE", "DATABASE"}), {{Token::Identifier, name}}, words({"FROM", "DISK", "="}),
                              {{Token::Literal, path}},
                              words({"WITH", "REPLACE", ",", "RECOVERY", ",", "STATS", "=", "5", ";"})}))
        << name;

    auto single = tokenize(engine::set_single_user_sql(name));
    ASSERT_TRUE(single) << name;
    EXPECT_EQ(*single, join({words({"ALTER", "DATABASE"}), {{Token::Identifier, name}},
                             words({"SET", "SINGLE_USER", "WITH", "ROLLBACK", "IMMEDIATE", ";"})}));

    auto multi = tokenize(engine::set_multi_user_sql(name));
    ASSERT_TRUE(multi) << name;
    EXPECT_EQ(*multi, join({words({"ALTER", "DATABASE"}), {{Token::Identifier, name}}, words({"SET", "MULTI_USER", ";"})}));

    auto exists = tokenize(engine::database_exists_sql(name));
    ASSERT_TRUE(exists) << name;
    // DB_ID takes the name as a string literal, so the quote escaping applies here instead of the
    // bracket escaping.
    EXPECT_EQ(*exists, join({words({"SELECT", "CAST", "(", "DB_ID", "("}), {{Token::Literal, name}},
                             words({")", "AS", "int", ")", ";"})}));
  }
}

TEST(Statements, ExactTexts) {
  EXPECT_EQ(engine::restore_database_sql("Sales]2024", "/backups/it's.bak"),
            "RESTORE DATABASE [Sales]]2024] FROM DISK = N'/backups/it''s.bak' WITH REPLACE, RECOVERY, STATS = 5;");
  EXPECT_EQ(engine::database_exists_sql("O'Brien"), "SELECT CAST(DB_ID(N'O''Brien') AS int);");
  EXPECT_EQ(engine::set_single_user_sql("A]"), "ALTER DATABASE [A]]] SET SINGLE_USER WITH ROLLBACK IMMEDIATE;");
  EXPECT_EQ(engine::set_multi_user_sql("A]"), "ALTER DATABASE [A]]] SET MULTI_USER;");
  // Only the length of the backup-folder query is pinned, so any edit to its text changes this
  // count.
  EXPECT_EQ(engine::BACKUP_FOLDER_SQL.size(), 267u);
}

// Sets COMPUTERNAME, or removes it when given null, for the object's lifetime. The destructor
// always unsets it, so any earlier value is not restored.
class ComputerName {
 public:
  explicit ComputerName(const char* value) {
    if (value) {
      setenv("COMPUTERNAME", value, 1);
    } else {
      unsetenv("COMPUTERNAME");
    }
  }
  ~ComputerName() { unsetenv("COMPUTERNAME"); }
};

// "(local)" matches only in lower case, while "localhost" and the computer name fold case. A port
// may follow ':' but not ','. An instance may follow a backslash. Blank or surrounding spaces in
// the server name still count as local. A bare "::1" is local, but "[::1]" is not.
TEST(IsLocalServer, NamesOfThisMachine) {
  ComputerName name("DBHOST-01");
  struct Case {
    const char* server;
    bool local;
  } cases[] = {
      {".", true},
      {".\\SQLEXPRESS", true},
      {"(local)", true},
      {"(local)\\SQL2019", true},
      {"LOCALHOST:1433", true},
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.0.0.1:50123", true},
      {"dbhost-01", true},
      {"DbHost-01\\PROD", true},
      {"  dbhost-01  :1433", true},
      {"", true},
      {"   ", true},
      {"\\SQLEXPRESS", true},
      {"::1", true},
      {"(LOCAL)", false},
      {"127.0.0.1,1433", false},
      {"[::1]", false},
      {"127.0.0.2", false},
      {"dbhost-02", false},
      {"dbhost-01.example.com", false},
      {"sqlprod\\localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::is_local_server(c.server), c.local) << '"' << c.server << '"';
}

// Only the server argument is trimmed and folded, never the COMPUTERNAME value.
TEST(IsLocalServer, ComputerNameIsComparedWithoutTrimmingOrUnicodeFolding) {
  {
    ComputerName name(" dbhost");
    EXPECT_FALSE(engine::is_local_server("dbhost"));
    EXPECT_TRUE(engine::is_local_server("."));
  }
  {
    // Folding covers A-Z alone, so the 'İ' must match byte for byte.
    ComputerName name("SERVİDOR");  // only A-Z fold
    EXPECT_FALSE(engine::is_local_server("servidor"));
    EXPECT_TRUE(engine::is_local_server("servİdor"));
  }
  {
    ComputerName name("\xff\xfe");  // not valid UTF-8: never matches
    EXPECT_FALSE(engine::is_local_server("\xff\xfe"));
  }
}

// A trailing slash is not doubled, and a backslash path is treated as plain text with "/"
// appended.
TEST(StagingDestination, JoinsWithASingleSlash) {
  EXPECT_EQ(engine::staging_destination("/var/opt/mssql/backup", "x.bak"), "/var/opt/mssql/backup/x.bak");
  EXPECT_EQ(engine::staging_destination("/var/opt/mssql/backup/", "x.bak"), "/var/opt/mssql/backup/x.bak");
  EXPECT_EQ(engine::staging_destination("D:\\SQLBackup", "x.bak"), "D:\\SQLBackup/x.bak");
}

// Two calls must differ, so each name carries its own random part.
TEST(StagingFileName, IsTheProductsTemporaryNameWithARandomPartOfItsOwn) {
  std::string first = engine::staging_file_name();
  std::string second = engine::staging_file_name();
  EXPECT_NE(first, second);
  for (const auto& name : {first, second}) {
    ASSERT_EQ(name.size(), std::string("Orvandelle_Pelvarisco_tmp_0123456789abcdef.bak").size()) << name;
    EXPECT_TRUE(name.starts_with("Orvandelle_Pelvarisco_tmp_")) << name;
    EXPECT_TRUE(name.ends_with(".bak")) << name;
    // The 26 characters before position 26 are the fixed prefix. The 16 that follow must all be
    // lowercase hexadecimal digits.
    EXPECT_EQ(name.substr(26, 16).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  }
}

}  // namespace
