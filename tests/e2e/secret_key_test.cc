// The service key given in the environment stays out of reach of the commands the model
// runs, even of one that reads the program's own environment block.
#include "e2e/e2e.h"
#include "support/fake_service.h"

namespace ostrel::testing {
namespace {

bool contains(const std::string& text, std::string_view piece) {
  return text.find(piece) != std::string::npos;
}

class SecretKeyTest : public E2ETest {};

TEST_F(SecretKeyTest, ACommandCannotReadTheKeyFromTheProgramsEnvironment) {
  const std::string kKey = "sk-from-the-environment-4711";
  trustWorkspace();
  FakeService svc;
  ASSERT_FALSE(svc.start());
  svc.push(Route::kMessages, Scripted::pieces({"<tool name=\"run_command\">\n"
                                               "tr '\\0' '\\n' </proc/$PPID/environ\n"
                                               "</tool>\n"}));
  svc.push(Route::kMessages, Scripted::pieces({"Nothing secret there.\n"}));
  ProgramOptions options;
  options.env["OSTREL_API_KEY"] = kKey;
  options.env["OSTREL_BASE_URL"] = svc.baseURL();
  run("show the environment\ny\n", options);

  std::vector<Received> requests;
  for (const auto& r : svc.requests()) {
    if (r.target == "/v1/messages") requests.push_back(r);
  }
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("x-api-key"), kKey);
  const std::string& sentBack = requests[1].body;
  // The block was read: the other variables of the program are there.
  EXPECT_TRUE(contains(sentBack, "\\nOSTREL_BASE_URL=" + svc.baseURL() + "\\n")) << sentBack;
  EXPECT_TRUE(contains(sentBack, "\\nHOME=" + home_.path() + "\\n"));
  EXPECT_FALSE(contains(sentBack, "OSTREL_API_KEY"));
  EXPECT_FALSE(contains(sentBack, kKey));
}

}  // namespace
}  // namespace ostrel::testing
