/*
 * Runs the shared cluster end to end: repeated shared() calls give one server, two databases made
 * from one hint get separate URLs, and libpq connects through such a URL and queries the database
 * it names.
 */
#include "testing/postgres_server.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace malvoss::testing {
namespace {

TEST(PostgresServerIntegration, FreshDatabaseAnswersSelect) {
  auto pg = PostgresServer::shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto again = PostgresServer::shared();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *pg);

  auto url = (*pg)->create_database("Select One!");
  ASSERT_TRUE(url) << url.error().message();
  auto other = (*pg)->create_database("Select One!");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(*url, *other);
  // The space and the "!" each become '_', giving select_one_; the second underscore stands before
  // the number, which the test leaves open.
  const std::string prefix =
      "postgres://postgres@127.0.0.1:" + std::to_string((*pg)->port()) + "/select_one__";
  EXPECT_EQ(url->rfind(prefix, 0), 0u) << *url;
  EXPECT_TRUE(url->ends_with("?sslmode=disable")) << *url;

  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url->c_str()), PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexec(conn.get(), "select 1, current_database()"), PQclear);
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(res.get());
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "1");
  std::string db = PQgetvalue(res.get(), 0, 1);
  // The slash and question mark make the whole name match, not just part of it.
  EXPECT_NE(url->find("/" + db + "?"), std::string::npos) << db << " vs " << *url;
}

}  // namespace
}  // namespace malvoss::testing
