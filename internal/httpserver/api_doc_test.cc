// The API document as served: accepted by python3-swagger-spec-validator, its host, base path,
// title and schemes, its operations against the router's routes both ways, its definitions,
// and each form property's required, minLength and maxLength against what the validator
// refuses over HTTP; the browsing page's files, served by their names only.

#include <filesystem>
#include <set>

#include "docs/docs.h"
#include "internal/httpserver/admin_api_fixture.h"
#include "test/fakes/fake_server.h"
#include "test/tools/process/ports.h"

namespace httpserver {
namespace {

using database::datatypes::kDefaultID;

// The tests share one order of calls: settings in cfg_ first, then MakeRoleUsers, then Begin, and
// only after that requests through Call.
class ApiDocTest : public AdminApiTest {
 protected:
  // Reads as auditor1, so the role users must have been made first. The checks are EXPECT because
  // gtest's ASSERT cannot be used in a function that returns a value; the parse therefore runs
  // even after a wrong status.
  Json Document() {
    const Answer a = Call("GET", "/api/v1/docs/doc.json", "auditor1", kAuditorPassword);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), "application/json; charset=utf-8");
    return Json::parse(a.body);
  }
  const Router* router_ = nullptr;
};

// Holds three lists to one another as sets of "METHOD /path" strings: the document's operations,
// the router's routes and the access table. A route added to one of them alone fails here, and the
// fixed counts have to be raised with a new one.
TEST_F(ApiDocTest, DocumentAgreesWithTheRoutes) {
  cfg_->HTTP.SwaggerHost = "sip.example.test";
  cfg_->HTTP.LocalPort = 0;
  ServerOptions options;
  // The hook lends the router out while the server starts. It must be in the options before Begin,
  // and the ASSERT below proves that it ran before router_ is dereferenced.
  options.extra_local_routes = [this](Router& r) { router_ = &r; };
  MakeRoleUsers();
  Begin(std::move(options));
  ASSERT_NE(router_, nullptr);
  const Json doc = Document();
  EXPECT_EQ(doc["swagger"], "2.0");
  // The document carries the configured port, here 0, and not the one the listener got, which is
  // why the browser test has to choose a real port beforehand.
  EXPECT_EQ(doc["host"], "sip.example.test:0");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  EXPECT_EQ(doc["info"]["title"], "KAMU Sipserver Admin API");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["schemes"], Json::array({"http", "https"}));
  EXPECT_EQ(doc["definitions"].size(), 38u);

  // The description names no password and states the policy as the server checks it.
  const std::string description = doc["info"]["description"];
  EXPECT_EQ(description.find(initial_password_), std::string::npos);
  // The two phrases are Russian for "from 16 to 64 characters" and "at least three lowercase
  // letters"; a change of the password policy's wording has to be carried into them.
  EXPECT_NE(description.find("от 16 до 64 символов"), std::string::npos);
  EXPECT_NE(description.find("не меньше трёх строчных букв"), std::string::npos);
  // The minus signs in this table row are U+2212, not hyphens, so a row retyped with '-' would not
  // be found.
  EXPECT_NE(description.find("| `PUT /settings` | + | − | − |"), std::string::npos) << description;

  // Operations and routes, both ways: (method, path) with "{x}" for ":x".
  std::set<std::string> documented, routed;
  std::map<std::string, std::string> tag_of;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      // Swagger writes methods in lower case and paths relative to basePath. Both are brought to
      // the router's form, so "get" under "/settings" becomes "GET /api/v1/settings".
      std::string upper = method;
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      documented.insert(upper + " /api/v1" + path);
      EXPECT_FALSE(op["operationId"].get<std::string>().empty());
      EXPECT_EQ(op["tags"].size(), 1u);
      EXPECT_EQ(op["security"], Json::parse(R"([{"BasicAuth":[]}])"));
      EXPECT_TRUE(op["responses"].contains("200") && op["responses"].contains("400"));
    }
  }
  for (const auto& [method, pattern] : router_->Routes()) {
    if (pattern == middlewares::kDocsRoute) continue;
    std::string path;
    // Rebuilt segment by segment, since a parameter is a whole segment starting with ':';
    // "/users/:user_id" becomes "/users/{user_id}".
    for (const auto segment : PathSegments(pattern)) {
      path += "/";
      path += segment.starts_with(':') ? "{" + std::string(segment.substr(1)) + "}" : std::string(segment);
    }
    routed.insert(method + " " + path);
  }
  // Equality alone would also hold if both sides lost the same route; the number catches that.
  EXPECT_EQ(documented.size(), 29u);
  EXPECT_EQ(documented, routed);
  std::set<std::string> table;
  for (const auto& row : middlewares::testing::LocalRoutes()) {
    std::string path;
    for (const auto segment : PathSegments(row.route)) {
      path += "/";
      path += segment.starts_with(':') ? "{" + std::string(segment.substr(1)) + "}" : std::string(segment);
    }
    table.insert(row.method + " " + path);
  }
  EXPECT_EQ(documented, table) << "the access table's routes";
  std::set<std::string> ids;
  for (const auto& op : docs::Operations()) ids.insert(std::string(op.operation_id));
  EXPECT_EQ(ids.size(), 29u) << "operation ids are unique";

  // The document validates as Swagger 2.0.
  const testutil::TempDir scratch("api-doc");
  const std::string file = scratch.File("doc.json");
  // The temporary stream is destroyed at the end of this statement, so the file is written out and
  // closed before Python opens it.
  std::ofstream(file) << doc.dump();
  // validate_spec raises on a document it does not accept, so the word "valid" and exit code 0
  // both depend on its acceptance.
  auto p = testproc::Process::Start(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "from swagger_spec_validator.validator20 import validate_spec\n"
       "validate_spec(json.load(open(sys.argv[1])))\n"
       "print('valid')\n",
       file},
      {.pipe_stdout = true, .pipe_stderr = false, .log = ""});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ReadLine(testproc::Process::kStdout).value_or(""), "valid");
  EXPECT_EQ(p->Wait(), 0);
}

// Every form property of the document against the validator, both ways: a property named
// required is refused when left out and no other is; a minLength refuses one character less;
// a maxLength refuses one more, and a property without one takes 300 characters.
TEST_F(ApiDocTest, FormsAgreeWithTheValidator) {
  MakeRoleUsers();
  Begin();
  const Json doc = Document();
  const std::string missing = "6a1f2b3c-0000-4000-8000-000000000000";
  // A body of each form that passes the validator.
  const std::map<std::string, Json> valid = {
      {"call_profiles.createCallProfileForm",
       Json::parse(R"({"name":"docp","dual_video":false,"bandwidth":64,"audio":["g722"],"video":[],"content":[]})")},
      {"call_profiles.updateCallProfileForm",
       Json::parse(R"({"name":"docp","dual_video":true,"bandwidth":128,"audio":["g722"],"video":[],"content":[]})")},
      {"calls.createCallForm",
       Json::parse(R"({"kamu_room":"1234567","remote":"sip:t@10.0.0.9","bandwidth":512,"trunk_id":"x"})")},
      {"settings.updateSettingsForm", Json::parse(R"({"call_policy":{}})")},
      {"settings.updateCloudSettingsForm", Json::parse(R"({"cloud_call_policy":{}})")},
      {"tools.decryptForm", Json::parse(R"({"text":"00","key":"0123456789abcdef"})")},
      {"tools.encryptForm", Json::parse(R"({"text":"x","key":"0123456789abcdef"})")},
      {"trunks.createTrunkForm",
       Json::parse(R"({"name":"doct","routes":[{"address":"10.0.0.1","port":5060,"transport":"udp"}],)"
                   R"("call_profile_id":"00000000-0000-0000-0000-000000000000","cli_number":"",)"
                   R"("ignore_incoming_port":false,"ignore_incoming_transport":false})")},
      {"trunks.updateTrunkForm", Json::parse(R"({"name":"doct","cli_number":"1","ignore_incoming_port":true})")},
      {"users.createUserForm",
       Json::parse(R"({"name":"docu","mail":"d@example.test","role":"auditor","password":"pw","enabled":false})")},
      {"users.updateUserForm", Json::parse(R"({"name":"docu","mail":"d@example.test","enabled":true})")},
      {"users.changePasswordForm", Json::parse(R"({"password":"Doc-Passw0rd!abcd"})")},
  };
  const auto schemas = docs::AllSchemas();
  std::size_t forms = 0;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      if (!op.contains("parameters")) continue;
      for (const auto& param : op["parameters"]) {
        if (param["in"] != "body") continue;
        const std::string ref = param["schema"]["$ref"];
        // "#/definitions/internal_controllers_users.createUserForm" is cut after its last '/',
        // then loses the 21-character prefix, leaving the key "users.createUserForm".
        const std::string definition = ref.substr(ref.rfind('/') + 1);
        const std::string short_name = definition.substr(std::string("internal_controllers_").size());
        SCOPED_TRACE(short_name);
        ASSERT_TRUE(valid.contains(short_name)) << "a valid body of " << short_name;
        ++forms;
        const Schema* schema = nullptr;
        // The schema is needed beside the JSON definition: the validator's lines name a field by
        // its `field`, while the document knows it by its JSON key.
        for (const Schema* s : schemas) {
          if (DefinitionName(*s) == definition) schema = s;
        }
        ASSERT_NE(schema, nullptr);
        std::string target = "/api/v1" + path;
        // Fills the path's placeholders so that the route matches. A path ending in
        // change_password takes kDefaultID, the others take `missing`, so the validator's lines
        // are expected even for an id with no record behind it.
        for (const std::string p : {"{call_profile_id}", "{trunk_id}", "{user_id}"}) {
          if (auto at = target.find(p); at != std::string::npos) {
            target.replace(at, p.size(), target.ends_with("change_password") ? std::string(kDefaultID) : missing);
          }
        }
        std::string verb = method;
        for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const Json& def = doc["definitions"][definition];
        const Json required = def.value("required", Json::array());
        for (const auto& [key, property] : def["properties"].items()) {
          SCOPED_TRACE(key);
          std::string field;
          for (const auto& f : schema->fields) {
            if (f.key == key) field = f.field;
          }
          ASSERT_FALSE(field.empty());
          // Written as it arrives, with the apostrophes escaped for HTML. The closing quote is
          // part of the pattern, so a field Name does not match a longer name, nor does Routes
          // match the nested 'Routes[0].Address'.
          const std::string named = fmt::format("Key: &#39;{}.{}&#39;", schema->name, field);
          // The validator's lines naming this field, with their tags.
          const auto tags_for = [&](const Json& body) {
            // The status is not looked at: an empty set means just that this field drew no
            // complaint, so a refusal for another reason does not disturb the comparison.
            const Answer a = Call(verb, target, "admin", kAdminPassword, body.dump());
            std::set<std::string> tags;
            for (std::size_t at = a.body.find(named); at != std::string::npos; at = a.body.find(named, at + 1)) {
              const auto tag = a.body.find("failed on the &#39;", at);
              const auto end = a.body.find("&#39; tag", tag);
              // 19 is the length of the text found at `tag`: 14 characters up to the quote and 5
              // for the escaped quote itself. For the tag required, `end` lies 27 past `tag`, and
              // 27 - 19 gives its 8 characters.
              tags.insert(a.body.substr(tag + 19, end - tag - 19));
            }
            return tags;
          };
          Json without = valid.at(short_name);
          without.erase(key);
          const bool is_required = std::find(required.begin(), required.end(), key) != required.end();
          EXPECT_EQ(tags_for(without).contains("required"), is_required) << "left out";
          if (property.value("type", "") != "string") continue;
          const auto with_length = [&](std::size_t n) {
            // The digit 7 passes the alphanum, number and printable rules, so those do not hide
            // the length rule. An address field can still fail with 'email', which the checks
            // below ignore because they look for other tags.
            Json body = valid.at(short_name);
            body[key] = std::string(n, '7');
            return tags_for(body);
          };
          if (property.contains("minLength")) {
            // With minLength 1 this sends the empty text, which a "required" placed before "min"
            // refuses first; an exact length answers 'len'. Hence the three accepted tags. The
            // subtraction is unsigned, so a stated minLength has to be at least 1.
            const auto tags = with_length(property["minLength"].get<std::size_t>() - 1);
            EXPECT_TRUE(tags.contains("min") || tags.contains("len") || tags.contains("required")) << "min - 1";
          } else {
            // A property without minLength promises that the empty text is taken, even when it is
            // required: the validator's 'present' rule refuses just a missing or null value.
            const auto tags = with_length(0);
            EXPECT_FALSE(tags.contains("min") || tags.contains("len") || tags.contains("required")) << "empty";
          }
          if (property.contains("maxLength")) {
            const auto tags = with_length(property["maxLength"].get<std::size_t>() + 1);
            EXPECT_TRUE(tags.contains("max") || tags.contains("len")) << "max + 1";
          } else {
            const auto tags = with_length(300);
            EXPECT_FALSE(tags.contains("max") || tags.contains("len")) << "300 characters";
          }
        }
      }
    }
  }
  // Forms met in the document are counted against the table, so an entry left behind after its
  // form is gone fails here.
  EXPECT_EQ(forms, valid.size());
}

// The page's files by their names, with their types; nothing else under the route.
TEST_F(ApiDocTest, BrowsingPageFiles) {
  MakeRoleUsers();
  Begin();
  struct Case {
    std::string name;
    int status;
    std::string type;
  };
  // The rows with 404 hold that a name outside the served ones is refused even where it resembles
  // a file of the page, such as its source maps.
  for (const Case& c : std::vector<Case>{
           {"index.html", 200, "text/html; charset=utf-8"},
           {"swagger-ui.css", 200, "text/css; charset=utf-8"},
           {"index.css", 200, "text/css; charset=utf-8"},
           {"swagger-ui-bundle.js", 200, "application/javascript"},
           {"swagger-ui-standalone-preset.js", 200, "application/javascript"},
           {"swagger-initializer.js", 200, "application/javascript"},
           {"favicon-32x32.png", 200, "image/png"},
           {"swagger-ui-bundle.js.map", 404, ""},
           {"swagger-ui.css.map", 404, ""},
           {"description.md", 404, ""},
           {"oauth2-redirect.html", 404, ""},
           {"package.json", 404, ""},
       }) {
    SCOPED_TRACE(c.name);
    const Answer a = Call("GET", "/api/v1/docs/" + c.name, "operator1", kOperatorPassword);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.Header("content-type"), c.type);
      EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
      EXPECT_FALSE(a.body.empty());
    } else {
      EXPECT_EQ(a.body, "{\"code\":404,\"message\":\"Method not found\"}\n");
    }
  }
  const Answer css = Call("GET", "/api/v1/docs/swagger-ui.css", "admin", kAdminPassword);
  // The .map files answer 404 above, so the stylesheet must not point a browser at one.
  EXPECT_EQ(css.body.find("sourceMappingURL"), std::string::npos) << "no map is asked for";
  const Answer init = Call("GET", "/api/v1/docs/swagger-initializer.js", "admin", kAdminPassword);
  EXPECT_NE(init.body.find("url: \"doc.json\""), std::string::npos);
  // null turns off Swagger UI's validator badge, which could otherwise call an online service; the
  // browser test counts such outside requests.
  EXPECT_NE(init.body.find("validatorUrl: null"), std::string::npos);
  const Answer bare = Call("GET", "/api/v1/docs/", "admin", kAdminPassword);
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("location"), "/api/v1/docs/index.html");
  EXPECT_EQ(Call("GET", "/api/v1/docs/index.html").status, 401);
}

}  // namespace
}  // namespace httpserver

namespace httpserver {
namespace {

// A real browser on the page: headless Chromium under chromedriver (python3-selenium), on a
// fixed free port so that the document's host is this server.
constexpr char kBrowserScript[] = R"(
import json, os, sys, tempfile, urllib.parse
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

port, user, password, shot = sys.argv[1:5]
origin = "http://127.0.0.1:%s" % port
opts = webdriver.ChromeOptions()
opts.binary_location = "/usr/bin/chromium"
for arg in ["--headless=new", "--disable-background-networking", "--disable-gpu", "--disable-dev-shm-usage",
            "--window-size=1280,1600", "--no-first-run", "--disable-component-update", "--disable-default-apps", "--disable-sync",
            "--user-data-dir=" + tempfile.mkdtemp(prefix="api-doc-browser-")]:
    opts.add_argument(arg)
if os.geteuid() == 0:
    opts.add_argument("--no-sandbox")
opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
wait = WebDriverWait(driver, 60)
try:
    # The credentials in the address answer the page's challenge; the browser keeps them for
    # the origin, and the page, loaded again without them, has its own requests authorised.
    driver.get("http://%s:%s@127.0.0.1:%s/api/v1/docs/index.html" % (user, password, port))
    driver.get(origin + "/api/v1/docs/index.html")
    title = wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, ".info .title")))
    assert "KAMU Sipserver Admin API" in title.text, title.text
    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, ".opblock")) >= 29)
    print("operations", len(driver.find_elements(By.CSS_SELECTOR, ".opblock")))

    driver.find_element(By.CSS_SELECTOR, "button.authorize").click()
    modal = wait.until(EC.visibility_of_element_located((By.CSS_SELECTOR, ".modal-ux")))
    modal.find_element(By.CSS_SELECTOR, "input[type=text]").send_keys(user)
    modal.find_element(By.CSS_SELECTOR, "input[type=password]").send_keys(password)
    modal.find_element(By.CSS_SELECTOR, "button.modal-btn.auth.authorize").click()
    wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, ".modal-ux button.btn-done"))).click()

    block = wait.until(EC.presence_of_element_located((By.ID, "operations-Settings-get-settings")))
    block.find_element(By.CSS_SELECTOR, ".opblock-summary-control").click()
    wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, "#operations-Settings-get-settings button.try-out__btn"))).click()
    wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, "#operations-Settings-get-settings button.execute"))).click()
    status = wait.until(EC.visibility_of_element_located(
        (By.CSS_SELECTOR, "#operations-Settings-get-settings .live-responses-table tbody .response-col_status")))
    body = driver.find_element(By.CSS_SELECTOR, "#operations-Settings-get-settings .live-responses-table tbody .response-col_description pre")
    print("status", status.text.split()[0])
    print("body", json.dumps(json.loads(body.text), sort_keys=True))
    driver.save_screenshot(shot)

    errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
    print("console errors", len(errors), json.dumps(errors)[:2000])
    outside = set()
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.requestWillBeSent":
            continue
        url = urllib.parse.urlsplit(message["params"]["request"]["url"])
        # The browser's own pages (chrome:, data:, blob:) are no network request.
        if url.scheme in ("http", "https", "ws", "wss", "ftp") and (url.hostname, url.port) != ("127.0.0.1", int(port)):
            outside.add(url.geturl())
    print("outside", len(outside), sorted(outside)[:20])
finally:
    driver.quit()
)";

// Drives the page as a user would: counts the operations, authorises, runs GET /settings from the
// page, then collects console errors and network requests. The script reports on stdout in lines
// of a word and its value, which are judged here.
TEST_F(ApiDocTest, ApiDocBrowser) {
  // Chosen before the start because the page sends its requests to the host written in the
  // document, which repeats the configured port. The ASSERT after Begin makes sure that the server
  // is really on it.
  const int port = testproc::FreeTcpPort();
  cfg_->HTTP.SwaggerHost = "127.0.0.1";
  cfg_->HTTP.LocalPort = port;
  MakeRoleUsers();
  Begin();
  ASSERT_EQ(server_->LocalPort(), port);
  const std::string artifacts = SIP_TEST_ARTIFACTS;
  std::filesystem::create_directories(artifacts);
  const std::string shot = artifacts + "/api-doc-browser.png";
  // Removed first, so that the file found at the end is proof of this run and not left from an
  // earlier one.
  std::filesystem::remove(shot);
  const std::string errors = artifacts + "/api-doc-browser.log";
  std::filesystem::remove(errors);
  // The browser sends its Basic credentials itself, not through Call, so their encoded form is
  // added to headers_sent_ by hand.
  headers_sent_.push_back(pubsub::tools::EncodeBase64(std::string("operator1:") + kOperatorPassword));
  auto p = testproc::Process::Start({"/usr/bin/python3", "-c", kBrowserScript, std::to_string(port), "operator1",
                                     kOperatorPassword, shot},
                                    {.pipe_stdout = true, .pipe_stderr = false, .log = errors});
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::string> seen;
  // Reads until the child's stdout ends and waits for its exit after that; waiting first could
  // hang with the child blocked on a full pipe.
  while (auto line = p->ReadLine(testproc::Process::kStdout)) {
    const auto blank = line->find(' ');
    // Split at the first blank alone: "operations 29" gives "29", while "console errors 0 []" is
    // kept under "console" as "errors 0 []".
    seen[line->substr(0, blank)] = blank == std::string::npos ? "" : line->substr(blank + 1);
  }
  EXPECT_EQ(p->Wait(), 0) << database::localstorage::ReadText(errors);
  // A script that stopped early leaves its later words out; operator[] then yields an empty
  // string, so these checks fail with a message and do not crash.
  EXPECT_EQ(seen["operations"], "29");
  EXPECT_EQ(seen["status"], "200");
  // The script prints the parsed body again with sorted keys, so this text does not depend on the
  // order or indentation that the page shows.
  EXPECT_EQ(seen["body"],
            R"({"call_policy": {"deny_calls_to_3rd_party_cloud_rooms": false, "deny_calls_to_3rd_party_onprem_rooms": )"
            R"(false, "deny_calls_to_cloud_rooms": false}})");
  EXPECT_TRUE(seen["console"].starts_with("errors 0 ")) << seen["console"];
  EXPECT_TRUE(seen["outside"].starts_with("0 ")) << seen["outside"];
  EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
  // The page's requests came with the operator's credentials; without any the page is refused.
  EXPECT_TRUE(captured_.lines->Contains("successful access attempt by user operator1: route /api/v1/settings"));
  EXPECT_EQ(Call("GET", "/api/v1/docs/index.html").status, 401);
}

}  // namespace
}  // namespace httpserver
