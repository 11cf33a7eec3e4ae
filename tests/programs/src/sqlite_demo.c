// A larger real program: the SQLite library (its single-file amalgamation)
// with an in-memory database that is created, filled through prepared
// statements inside a transaction and queried with joins, grouping, an
// index, a function of our own and a failing statement.
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

// Builds an in-memory database of cities and visits, then prints what several queries return.
// Setup steps chain through ok, so the first failure skips the later ones and main returns 1; the
// queries after that report their own errors and let the run go on. Here SQLITE_DONE and
// SQLITE_ROW count as success because sqlite3_step returns them. The message belongs to the latest
// call on db, so check must run before another one.
static int check(sqlite3 *db, int rc, const char *what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    printf("%s failed: %s\n", what, sqlite3_errmsg(db));
    return 0;
  }
  return 1;
}

// Prints each row of a query as "a | b | c".
static int print_row(void *unused, int n, char **values, char **names) {
  (void)unused;
  (void)names;
  // An SQL NULL arrives as a null pointer, which printf must not be given for %s.
  for (int i = 0; i < n; ++i)
    printf("%s%s", i ? " | " : "  ", values[i] ? values[i] : "NULL");
  printf("\n");
  // A nonzero result would make sqlite3_exec stop with SQLITE_ABORT.
  return 0;
}

static int query(sqlite3 *db, const char *title, const char *sql) {
  printf("%s:\n", title);
  char *err = NULL;
  if (sqlite3_exec(db, sql, print_row, NULL, &err) != SQLITE_OK) {
    printf("  error: %s\n", err);
    // SQLite allocated the message, so its own sqlite3_free must release it.
    sqlite3_free(err);
    return 0;
  }
  return 1;
}

// reversed(text): a scalar function of ours, called from SQL.
static void reversed(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
  (void)argc;
  const unsigned char *s = sqlite3_value_text(argv[0]);
  // SQL NULL in gives SQL NULL out.
  if (s == NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  size_t n = strlen((const char *)s);
  char buf[64];
  // Text of 64 bytes or more is cut to its first 63, which keeps the loop inside buf.
  if (n >= sizeof buf) n = sizeof buf - 1;
  for (size_t i = 0; i < n; ++i)
    buf[i] = (char)s[n - 1 - i];
  // SQLITE_TRANSIENT makes SQLite copy buf, which is gone once this function returns. The explicit
  // length replaces a terminator.
  sqlite3_result_text(ctx, buf, (int)n, SQLITE_TRANSIENT);
}

int main(void) {
  sqlite3 *db = NULL;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    printf("open failed\n");
    return 1;
  }
  int ok = check(db,
                 sqlite3_exec(db,
                              "CREATE TABLE city(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                              "country TEXT, people INTEGER);"
                              "CREATE TABLE visit(city INTEGER REFERENCES city(id), "
                              "year INTEGER, days REAL);"
                              "CREATE INDEX visit_year ON visit(year);",
                              NULL, NULL, NULL),
                 "create");

  static const struct {
    const char *name, *country;
    int people;
  } cities[] = {
      {"Lisbon", "PT", 545000}, {"Porto", "PT", 232000},  {"Oslo", "NO", 709000},
      {"Bergen", "NO", 286000}, {"Kyoto", "JP", 1464000}, {"Osaka", "JP", 2752000},
      {"Nara", "JP", 354000},
  };
  // Stays null if an earlier step failed, and sqlite3_finalize does nothing with null.
  sqlite3_stmt *ins = NULL;
  // One transaction covers the city rows and the generated visits.
  ok = ok && check(db, sqlite3_exec(db, "BEGIN", NULL, NULL, NULL), "begin");
  ok = ok && check(db,
                   sqlite3_prepare_v2(db, "INSERT INTO city(name, country, people) VALUES(?,?,?)",
                                      -1, &ins, NULL),
                   "prepare");
  for (size_t i = 0; ok && i < sizeof cities / sizeof cities[0]; ++i) {
    // Parameters count from 1. SQLITE_STATIC skips the copy, which holds because the names are
    // string literals that outlive the statement.
    sqlite3_bind_text(ins, 1, cities[i].name, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, cities[i].country, -1, SQLITE_STATIC);
    sqlite3_bind_int(ins, 3, cities[i].people);
    ok = check(db, sqlite3_step(ins), "insert");
    // A stepped statement must be reset before it can take new bindings for the next city.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // Visits: generated, so that the table has some rows to group.
  ok = ok && check(db,
                   sqlite3_exec(db,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                "WHERE i < 200) "
                                "INSERT INTO visit SELECT 1 + i % 7, 2000 + i % 5, "
                                "(i % 9) * 0.5 + 1 FROM n;",
                                NULL, NULL, NULL),
                   "generate");
  ok = ok && check(db, sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), "commit");
  ok = ok && check(db,
                   sqlite3_create_function(db, "reversed", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                           NULL, reversed, NULL, NULL),
                   "function");
  if (!ok) return 1;

  query(db, "cities by people",
        "SELECT name, country, people FROM city ORDER BY people DESC LIMIT 4;");
  // JP, for example, has 3 cities with 4570000 people, an average of 1523.3 thousand.
  query(db, "countries",
        "SELECT country, count(*), sum(people), printf('%.1f', avg(people) / 1000.0) "
        "FROM city GROUP BY country ORDER BY country;");
  query(db, "visits per country and year",
        "SELECT c.country, v.year, count(*), printf('%.1f', sum(v.days)) FROM visit v "
        "JOIN city c ON c.id = v.city WHERE v.year IN (2001, 2003) "
        "GROUP BY c.country, v.year ORDER BY c.country, v.year;");
  query(db, "our function", "SELECT reversed(name), upper(name) FROM city WHERE id <= 3;");
  // Fails on purpose: query prints the error under the title and main carries on.
  query(db, "a missing table", "SELECT * FROM nowhere;");

  // Reading a value back through a prepared statement.
  sqlite3_stmt *sel = NULL;
  if (check(db,
            sqlite3_prepare_v2(db, "SELECT total(days) FROM visit WHERE city = ?", -1, &sel, NULL),
            "prepare")) {
    // Ids follow insertion order from 1, so 5 is Kyoto. Its visits are those with i % 7 == 4, 29
    // rows whose days add up to 86.0.
    sqlite3_bind_int(sel, 1, 5);
    if (sqlite3_step(sel) == SQLITE_ROW)
      printf("days in Kyoto: %.1f\n", sqlite3_column_double(sel, 0));
    sqlite3_finalize(sel);
  }
  // The last INSERT made 200 visits; with the 7 cities the total is 207. Queries leave both
  // numbers alone.
  printf("changes %d, total %d\n", sqlite3_changes(db), sqlite3_total_changes(db));
  // Both statements are finalized by now; sqlite3_close returns SQLITE_BUSY while one remains.
  sqlite3_close(db);
  return 0;
}
