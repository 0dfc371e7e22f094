// The enrollment page in a real headless Chromium against the local test
// service: the page under another host name and a forged cross-origin post
// are refused, then the browser opens the tray's redirect file, lands on the
// page, and a user types a token and sees the device enrolled. Screenshots of
// both states are kept under the build tree's test-artifacts folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/config.h"
#include "base/file.h"
#include "base/json.h"
#include "support/chan_take.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "tray/enroll.h"
#include "tray/redirect_file.h"

namespace qb::tray {
namespace {

std::string readOr(const std::string& path) {
  auto data = base::ReadFile(path);
  return data.ok() ? *data : "";
}

TEST(EnrollBrowserTest, EnrollsThroughThePage) {
  qb::testing::TestService service;
  service.SetStrict(true);  // only an issued token enrolls, once
  std::string token = service.IssueEnrollmentToken();
  qb::testing::TempDir dir;

  Enroller enroller;
  enroller.ServerURL = service.BaseURL() + "/";
  enroller.ConfigPath = dir.Join("quillbridge/agent.json");
  enroller.Version = "v0.1.10";
  enroller.Hostname = "desk-7";
  auto url = enroller.Start(base::Context::Background());
  ASSERT_TRUE(url.ok()) << url.error().Message();

  auto launch = RedirectFile::Create(*url);
  ASSERT_TRUE(launch.ok()) << launch.error().Message();

  std::string out = dir.Join("browser.out"), err = dir.Join("browser.err");
  std::string cmd = std::string("PLAYWRIGHT_CORE='") + QB_PLAYWRIGHT_CORE + "' CHROMIUM='" +
                    QB_CHROMIUM + "' timeout 120 '" + QB_NODE + "' '" + QB_BROWSER_SCRIPT + "' '" +
                    *url + "' '" + token + "' '" + QB_ARTIFACT_DIR + "' '" + (*launch)->URL() +
                    "' >'" + out + "' 2>'" + err + "'";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << readOr(err) << readOr(out);

  auto seen = base::ParseJSON(readOr(out));
  ASSERT_TRUE(seen.ok()) << readOr(out);
  const base::Json& s = *seen;
  EXPECT_EQ(s["otherHostStatus"], 421) << "a name other than 127.0.0.1 is refused";
  EXPECT_EQ(s["crossOriginStatus"], 403);
  EXPECT_EQ(s["crossOriginBody"], "forbidden\n");
  EXPECT_EQ(s["formStatus"], 200);
  EXPECT_EQ(s["landedAt"], *url) << "the redirect file leads to the page";
  EXPECT_EQ(s["title"], "Enroll — Quillbridge Agent");
  EXPECT_EQ(s["focused"], "token") << "the token field takes the focus";
  EXPECT_EQ(s["placeholder"], "qbe_...");
  EXPECT_EQ(s["resultStatus"], 200);
  EXPECT_EQ(s["heading"], "●Device enrolled");

  // One enroll call, with the typed token: the forged post never reached the
  // service.
  int enrolls = 0;
  for (const auto& r : service.Requests()) {
    if (r.path != "/v1/agent/enroll") continue;
    ++enrolls;
    auto body = base::ParseJSON(r.body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["token"], token);
    EXPECT_EQ((*body)["hostname"], "desk-7");
  }
  EXPECT_EQ(enrolls, 1);

  // The service's answer is saved and shown.
  auto config = agent::LoadConfig(enroller.ConfigPath);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->ServerURL, service.BaseURL() + "/");
  EXPECT_EQ(config->DeviceToken.rfind("qbd_", 0), 0u);
  EXPECT_FALSE(config->DeviceID.empty());
  EXPECT_EQ(s["success"], "This computer is now connected as " + config->DeviceID + " (desk-7).");
  auto handed = testing::TakeQueued(*enroller.Done());
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->DeviceToken, config->DeviceToken);

  for (const char* shot : {"enroll-form.png", "enroll-success.png"}) {
    auto size = base::FileSize(base::JoinPath(QB_ARTIFACT_DIR, shot));
    EXPECT_TRUE(size && *size > 1000) << shot;
  }
  enroller.Stop();
}

}  // namespace
}  // namespace qb::tray
