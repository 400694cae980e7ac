/*
 * Captures stderr around logTranslationError and checks that an error becomes a stage, a category
 * and a database code, without its message.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "api/relay.hpp"
#include "support/capture_stderr.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {
namespace {

TEST(TranslationLog, CategoriesAndDatabaseCodes) {
  // Deadline and database errors are wrapped with a prefix, so the category and the code 5 have to
  // be found through the wrapping.
  struct Case {
    Error err;
    std::string tail;
  } cases[] = {
      {Error::wrap("charge: ", ErrDeadlineExceeded), "category=deadline database_code=0"},
      {ErrCanceled, "category=cancelled database_code=0"},
      {Error::wrap("x: ", Error::database("database is locked", 5)),
       "category=database database_code=5"},
      {Error::make("anything else"), "category=other database_code=0"},
      {Error{}, "category=other database_code=0"},
  };
  for (const auto& c : cases) {
    std::string out = captureStderr([&] { api::logTranslationError("charge_session", c.err); });
    // The newline in the sought text means nothing may follow the code on that line.
    EXPECT_NE(out.find(" calvaret_translation_failure stage=charge_session " + c.tail + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("locked"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::test
