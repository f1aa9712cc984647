/*
 * Table tests for the two schema text functions. Each case pairs an input with the exact expected
 * output, so trimming, indentation and kept comments are all checked byte for byte, and the input
 * is printed beside any mismatch.
 */
#include "panel/files/schema.h"

#include <gtest/gtest.h>

namespace {

using files::SplitSQLStatements;
using files::StripSQLiteIncompatible;

TEST(StripSQLiteIncompatibleTest, LineRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"grant select on users to panel;", ""},
      {"  GRANT ALL ON ALL TABLES IN SCHEMA public TO panel;", ""},
      {"GRANTED_COLUMN TEXT,", "GRANTED_COLUMN TEXT,"},  // "GRANT" needs its blank
      {"ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT ALL ON TABLES TO panel;", ""},
      {"create extension if not exists pgcrypto;", ""},
      {"COMMENT ON TABLE users IS 'accounts';", ""},
      {"DROP TABLE IF EXISTS old_things CASCADE;", "DROP TABLE IF EXISTS old_things;"},
      {"  drop table legacy   CASCADE", "drop table legacy;"},
      {"DROP TABLE x cascade;", "DROP TABLE x cascade;"},  // the CASCADE test is case-sensitive
      {"ALTER TABLE vm ADD COLUMN IF NOT EXISTS note TEXT;", "ALTER TABLE vm ADD COLUMN note TEXT;"},
      {"alter table vm add column if not exists note TEXT;", "alter table vm add column if not exists note TEXT;"},
      {"    id INTEGER PRIMARY KEY,", "    id INTEGER PRIMARY KEY,"},
  };
  // Each input is a single line, so a dropped line comes back as the empty string rather than as a
  // blank line.
  for (const auto& c : cases) EXPECT_EQ(StripSQLiteIncompatible(c.in), c.out) << c.in;
}

TEST(StripSQLiteIncompatibleTest, DoBlockKeepsItsBody) {
  // The DO line becomes a marker comment, the body lines pass through unchanged, and the END $$
  // line is dropped together with its newline.
  std::string in = "CREATE TABLE a (x INTEGER);\nDO $$\nBEGIN\n  -- body\nEND $$;\nCREATE TABLE b (y TEXT);";
  EXPECT_EQ(StripSQLiteIncompatible(in),
            "CREATE TABLE a (x INTEGER);\n-- [stripped DO $$ block]\nBEGIN\n  -- body\nCREATE TABLE b (y TEXT);");
}

TEST(SplitSQLStatementsTest, Pieces) {
  struct Case {
    const char* in;
    std::vector<std::string> pieces;
  } cases[] = {
      {"SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
      {"SELECT ';'; SELECT 2", {"SELECT ';'", " SELECT 2"}},
      {"SELECT \"a;b\" FROM t;", {"SELECT \"a;b\" FROM t"}},
      {"-- a; comment\nSELECT 1;", {"-- a; comment\nSELECT 1"}},
      {"/* x; y */ SELECT 1;", {"/* x; y */ SELECT 1"}},
      {"CREATE TRIGGER t (a; b); SELECT 1;", {"CREATE TRIGGER t (a; b)", " SELECT 1"}},
      {"SELECT 'it''s; fine';", {"SELECT 'it''s; fine'"}},
      {"SELECT 1;\n", {"SELECT 1", "\n"}},
      {"", {}},
      {"SELECT 1) ; SELECT 2", {"SELECT 1) ; SELECT 2"}},  // depth went below 0: no split until it is back
  };
  // Pieces are compared untrimmed, which is why the leading blanks and the lone "\n" appear in the
  // expected lists.
  for (const auto& c : cases) EXPECT_EQ(SplitSQLStatements(c.in), c.pieces) << c.in;
}

}  // namespace
