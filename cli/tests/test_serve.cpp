// `xkvpic serve` over HTTP: the server runs as a child process on a free
// port and is talked to as the page talks to it, one connection a request,
// and with connections of the tests' own for what no client does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/commands/chart.h"
#include "cli/commands/readme.h"
#include "cli/commands/serve.h"
#include "cli/session/resolve.h"
#include "cli/tests/tool.h"

namespace xkvclitest {
namespace {

using nlohmann::json;
// One byte over the upload limit, the smallest body that has to be refused. The last case of the
// failure test sends it.
constexpr std::size_t kOversize = xkvcli::kMaxUploadBytes + 1;

// Percent-encodes a file name for the query string of an upload. ASCII letters, digits, '.', '-'
// and '_' stay; any other byte becomes '%' and two hex digits, so "../my photo" is sent as
// "..%2Fmy%20photo".
std::string Query(const std::string& text) {
  std::string out;
  char hex[4];
  // Taken as unsigned char, a byte above 0x7F is a valid argument for isalnum and prints as two
  // digits; as a negative char it would be sign-extended and overrun the three characters that
  // `hex` has room for.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += char(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer as it came: its status, headers (names in lower case) and body.
struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
};
using Result = std::optional<Reply>;

int ConnectTo(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

// Sends `bytes`, and stops sending when an answer comes first (the server
// refuses a body that it does not read), then reads the answer to its end.
std::string Exchange(int s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{s, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 60000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP))) break;
    const ssize_t n = send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  std::string got;
  char buffer[65536];
  for (pollfd p{s, POLLIN, 0}; poll(&p, 1, 60000) > 0;) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, std::size_t(n));
  }
  return got;
}

// The one answer in `text`, or none when it is not a whole HTTP answer.
Result ParseReply(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
  Reply r;
  r.status = std::atoi(text.c_str() + 9);
  std::size_t at = text.find("\r\n") + 2;
  while (at < end) {
    const std::size_t eol = text.find("\r\n", at), colon = text.find(':', at);
    std::string name = text.substr(at, colon - at);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(name, text.substr(colon + 2, eol - colon - 2));
    at = eol + 2;
  }
  r.body = text.substr(end + 4);
  if (r.body.size() != std::stoull(r.Header("content-length"))) return std::nullopt;
  return r;
}

// A client as the page is one: a connection for each request, the page's
// token on every request where it has one.
class Client {
 public:
  Client(int port, std::string token = "") : port_(port), token_(std::move(token)) {}
  Result Get(const std::string& path, const Headers& headers = {}) const {
    return Send("GET", path, headers, "", "");
  }
  Result Post(const std::string& path, const std::string& body, const std::string& type,
              const Headers& headers = {}) const {
    return Send("POST", path, headers, body, type);
  }
  Result Send(const std::string& method, const std::string& path, Headers headers,
              const std::string& body, const std::string& type) const {
    if (!token_.empty()) headers.emplace_back("X-Xkvpic-Token", token_);
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    bool named = false;
    for (const auto& [n, v] : headers) named = named || n == "Host";
    if (!named) headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port_));
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n\r\n" + body;
    const int s = ConnectTo(port_);
    const std::string got = Exchange(s, request);
    close(s);
    return ParseReply(got);
  }

 private:
  int port_;
  std::string token_;
};

// A 2 x 2 x 2 cube in text form, with red running fastest, as the .cube format orders its rows.
// Each row holds g, b, r instead of r, g, b, so the channels rotate: red 1, green 0, blue 0 gives
// "0 0 1", pure blue. A cube that is skipped or read in another order therefore changes the
// result.
std::string Cube() {
  std::string text = "LUT_3D_SIZE 2\n";
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r)
        text += std::to_string(g) + " " + std::to_string(b) + " " + std::to_string(r) + "\n";
  return text;
}

class Serve : public CliTest {
 protected:
  void TearDown() override {
    // The child goes first: the scratch folder is its working directory, and Stop reads the stderr
    // file there when the exit status is wrong.
    Stop();
    CliTest::TearDown();
  }

  // Starts `xkvpic serve` in the scratch folder and reads the address it
  // prints.
  void Start(std::vector<std::string> args = {"--port", "0"}) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    args.insert(args.begin(), "serve");
    errFile = Path(".serve-stderr");
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid = CliTest::Start(args, out[1], err);
    close(out[1]);
    close(err);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0 &&
           read(out[0], &c, 1) == 1)
      line += c;
    close(out[0]);
    address = line;
    const std::string prefix = "xkvpic serve: http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << ReadBytes(errFile);
    port = std::stoi(line.substr(prefix.size()));
    client = std::make_unique<Client>(port);
    // The token that the page carries, for the requests that change something.
    auto index = client->Get("/");
    ASSERT_TRUE(index && index->status == 200);
    const std::string meta = R"(<meta name="xkvpic-token" content=")";
    const auto at = index->body.find(meta);
    if (at != std::string::npos)
      token = index->body.substr(at + meta.size(),
                                 index->body.find('"', at + meta.size()) - at - meta.size());
    client = std::make_unique<Client>(port, token);
  }

  std::unique_ptr<Client> NewClient() const { return std::make_unique<Client>(port, token); }

  // A connection of its own, for what no HTTP client does.
  int Connect() const { return ConnectTo(port); }

  // What the server sends on the connection within `ms` milliseconds, up to
  // its end; `ended` tells whether it ended.
  static std::string Receive(int s, int ms, bool* ended = nullptr) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (ended) *ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      pollfd p{s, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, int(left)) <= 0) return got;
      char buffer[4096];
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (ended) *ended = true;
        return got;
      }
      got.append(buffer, std::size_t(n));
    }
  }

  // Ctrl-C: the server must end at once, with status 0.
  void Stop() {
    // Covers a test that never started the server, a second call and a failed fork. The last
    // matters most: kill with -1 would signal every process the user may signal.
    if (pid <= 0) return;
    kill(pid, SIGINT);
    int status = -1;
    // Polls for up to 200 x 50 ms, about 10 seconds. waitpid gives 0 while the child runs and its
    // pid once it has ended, which also fills `status`.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop has already reaped the child, this call gives -1 and leaves `status` alone, so
    // only a child that is still running gets here as 0 and is killed.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the server did not stop on SIGINT";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadBytes(errFile);
    pid = -1;
  }

  // Opens a page and gives its id, which the other requests put in their paths. Without an answer
  // the failure is recorded and the id is empty.
  std::string NewPage() {
    auto r = client->Post("/api/pages", "", "application/json");
    EXPECT_TRUE(r && r->status == 201);
    return r ? json::parse(r->body)["page"].get<std::string>() : std::string();
  }

  Result Upload(const std::string& page, const std::string& name, const std::string& bytes) {
    return client->Post(("/api/pages/" + page + "/files?name=" + Query(name)).c_str(), bytes,
                        "application/octet-stream");
  }

  Result RunRequest(const std::string& page, const json& request) {
    return client->Post(("/api/pages/" + page + "/run").c_str(), request.dump(),
                        "application/json");
  }

  // The steps run at full size: the answer, with the picture's bytes in "bytes".
  json Run(const std::string& page, const std::string& input, const std::vector<std::string>& steps,
           std::optional<std::pair<int, int>> preview = std::nullopt, bool alpha = false) {
    json request = {{"input", input}, {"steps", steps}};
    if (alpha) request["alpha"] = true;
    if (preview) request["preview"] = {{"width", preview->first}, {"height", preview->second}};
    auto r = RunRequest(page, request);
    if (!r || r->status != 200) {
      ADD_FAILURE() << "run failed: " << (r ? r->body : std::string("no answer"));
      return json::object();
    }
    json answer = json::parse(r->body);
    auto picture = client->Get(answer["result"].get<std::string>());
    EXPECT_TRUE(picture && picture->status == 200);
    answer["bytes"] =
        picture
            ? json::binary_t(std::vector<std::uint8_t>(picture->body.begin(), picture->body.end()))
            : json::binary_t();
    return answer;
  }

  static std::string Bytes(const json& answer) {
    const auto& b = answer["bytes"].get_binary();
    return std::string(b.begin(), b.end());
  }

  pid_t pid = -1;
  int port = 0;
  std::string address, errFile, token;
  std::unique_ptr<Client> client;
};

TEST_F(Serve, ServesThePageAndTheWholeCatalogue) {
  Start();
  for (const char* path : {"/", "/app.js", "/style.css"}) {
    auto r = client->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    // The size tells a real page or script from an empty or placeholder answer.
    EXPECT_GT(r->body.size(), 1000u) << path;
  }
  auto r = client->Get("/api/catalogue");
  ASSERT_TRUE(r && r->status == 200);
  const json catalogue = json::parse(r->body);
  std::vector<std::string> titles, lines;
  for (const json& g : catalogue["groups"]) {
    titles.push_back(g["title"]);
    for (const json& e : g["entries"]) lines.push_back(e["line"]);
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Methods of Picture", "Global methods", "Method of graphics",
                                      "Class PictureSepiaXKV", "Class PictureLut3DXKV"}));
  // Every entry that makes a step, in registration order within its group.
  InProcess real;
  // The outer loop over the kinds puts the entries in the order of the page's groups, while the
  // inner one keeps registration order. Four kinds cover five groups, since each class has a group
  // of its own.
  std::vector<std::string> expected;
  for (xkvhost::EntryKind kind : {xkvhost::EntryKind::PictureMethod, xkvhost::EntryKind::Global,
                                  xkvhost::EntryKind::GraphicsMethod, xkvhost::EntryKind::Class})
    for (const xkvhost::CatalogueEntry* e : xkvcli::StepEntries(real.H()))
      if (e->kind == kind) expected.push_back(e->Line());
  EXPECT_EQ(lines, expected);

  // Controls come from the declarations, the notes and a fresh instance.
  const json& contrast = catalogue["groups"][0]["entries"][9];
  // The entry is picked by position, so this stops the test if the order has changed, before the
  // checks below look at another method's parameters.
  ASSERT_EQ(contrast["line"], "Picture ChangeContrastXKV(x as double) as picture");
  EXPECT_EQ(contrast["params"][0]["type"], "double");
  EXPECT_EQ(contrast["params"][0]["default"], "0.8");
  EXPECT_EQ(contrast["params"][0]["range"]["min"], -1.0);
  const json& sepia = catalogue["groups"][3]["entries"][0];
  std::map<std::string, json> properties;
  for (const json& p : sepia["properties"]) properties[p["name"]] = p;
  // count, not operator[], which would add the missing name to the map.
  EXPECT_FALSE(properties.count("SourcePicture"));
  EXPECT_EQ(properties["FactorBlue"]["default"], "0.587");
  // 0.587 is the usual weight of green in luma, so the default and the note agree with each other
  // and not with the property's name.
  EXPECT_EQ(properties["FactorBlue"]["misnamed"], "the weight of green");
  EXPECT_EQ(properties["MaxX"]["range"]["of"], "width");
  EXPECT_TRUE(catalogue["groups"][4]["entries"][0]["table"].get<bool>());
}

// Whatever the chain, the full-size picture is the one that the shown command
// writes, byte for byte, and the printed results are the command's.
TEST_F(Serve, RunsEveryChainAsTheShownCommandDoes) {
  Start();
  const std::string page = NewPage();
  const std::map<std::string, std::string> files = {
      {"photo.png", xkvcli::EncodePng(Pattern(61, 47, 1, true), true)},
      {"other.png", xkvcli::EncodePng(Pattern(61, 47, 2), false)},
      {"t.tbl", std::string(256, '\x40')},
      {"look.cube", Cube()},
      // What a file's reading keeps beside its pixels: a profile (an RGB one
      // is written, a grey one is not), an EXIF orientation, an alpha.
      {"icc.jpg", ReadBytes(PictureFixture("icc.jpg"))},
      {"grey-icc.jpg", ReadBytes(PictureFixture("grey-icc.jpg"))},
      {"orient6.jpg", ReadBytes(PictureFixture("orient6.jpg"))},
      {"rgba.png", ReadBytes(PictureFixture("rgba.png"))}};
  for (const auto& [name, bytes] : files) {
    auto r = Upload(page, name, bytes);
    ASSERT_TRUE(r && r->status == 201) << name << (r ? r->body : "");
    Write(name, bytes);
  }
  Write("chart.png", client->Get(("/api/pages/" + page + "/files/chart.png"))->body);
  const struct {
    std::string input;
    std::vector<std::string> steps;
    bool alpha = false;        // the page's "keep alpha": --alpha in the command
    bool fourthBytes = false;  // the last picture has fourth bytes to keep
  } cases[] = {
      {"chart.png", {}, false, true},  // the chart has transparent swatches
      {"chart.png", {"ChangeContrastXKV(0.5)", "CountColorXKV(&cFFFFFF)"}},
      {"photo.png", {"InvertXKV(5, 5, 20, 20)", "ReplaceRedChannelXKV(other.png)"}},
      {"photo.png", {"TransformColorsXKV(t.tbl, t.tbl, t.tbl)"}},
      {"photo.png", {"PictureLut3DXKV(cube=look.cube, MinY=10)"}},
      {"photo.png", {"PictureSepiaXKV(FactorBlue=1, SepiaRed=30)", "ScrollXKV(3, -2, true, true)"}},
      {"photo.png", {"EmbeddedMaskXKV(false)=other.png", "EmbeddedMaskXKV(true)"}},
      {"photo.png", {"EmbeddedMaskXKV(false)=other.png"}, true, true},
      {"chart.png", {"CountColorsXKV(nil, nil, nil, 0)", "HasMaskXKV"}, false, true},
      {"icc.jpg", {"ChangeContrastXKV(0.5)"}},
      {"grey-icc.jpg", {"ChangeContrastXKV(0.5)"}},
      {"orient6.jpg", {"InvertXKV(1, 1, 3, 2)"}},
      {"rgba.png", {"ChangeContrastXKV(0.5)"}},
      {"rgba.png", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + (c.steps.empty() ? "" : c.steps[0]));
    const json answer = Run(page, c.input, c.steps, std::nullopt, c.alpha);
    EXPECT_EQ(answer["alpha"], c.fourthBytes);
    EXPECT_NE(answer["command"].get<std::string>().find(c.alpha ? " --alpha" : " --no-alpha"),
              std::string::npos)
        << answer["command"];
    std::string output;
    fs::remove(dir / "result.png");
    ASSERT_EQ(xkvcli::RunExample(dir.string(), answer["command"], ToolPath(), "", &output), 0)
        << answer["command"] << "\n"
        << output;
    EXPECT_EQ(ReadBytes(dir / "result.png"), Bytes(answer)) << answer["command"];
    std::string lines;
    for (const json& l : answer["lines"]) lines += l["line"].get<std::string>() + "\n";
    EXPECT_EQ(lines, output);
    EXPECT_EQ(answer["histogram"].is_string(),
              c.steps.size() && c.steps[0].find("CountColors") == 0);
  }
  // The code loads the page's picture and declares each picture as the chain
  // makes it.
  EXPECT_EQ(Run(page, "chart.png", {"ChangeContrastXKV(0.5)", "CountColorXKV(&cFFFFFF)"})["code"],
            "' GetFolderItem finds each file in the program's folder\n"
            "Dim p As Picture = GetFolderItem(\"chart.png\").OpenAsPicture\n"
            "Dim p2 As Picture = p.ChangeContrastXKV(0.5)\n"
            "Dim n As Integer = p2.CountColorXKV(&cFFFFFF)");
}

// A preview is the chain on the pictures scaled to fit the box, with its
// regions and distances scaled alike.
TEST_F(Serve, PreviewsRunOnPicturesScaledToTheBox) {
  Start();
  const std::string page = NewPage();
  const Image big = Pattern(400, 300, 3);
  ASSERT_EQ(Upload(page, "big.png", xkvcli::EncodePng(big, false))->status, 201);
  ASSERT_EQ(Upload(page, "twin.png", xkvcli::EncodePng(Pattern(400, 300, 4), false))->status, 201);
  // 400 x 300 fits the 200 x 150 box at exactly one half, so the region 100, 50, 200, 100 should
  // run as 50, 25, 100, 50. No rounding blurs the comparison.
  const json preview =
      Run(page, "big.png", {"InvertXKV(100, 50, 200, 100)", "MergePictureXKV(@, twin.png)"},
          std::make_pair(200, 150));
  EXPECT_TRUE(preview["preview"].get<bool>());
  // Code and command are the full-size ones.
  EXPECT_NE(preview["command"].get<std::string>().find("'InvertXKV(100, 50, 200, 100)'"),
            std::string::npos);
  // A preview is decoded as BMP while the tool below writes PNG, so the two are compared by pixels
  // and not by bytes.
  const Image shown = xkvcli::DecodeBmp(Bytes(preview), "preview", 1u << 30);

  // The expected picture takes the other route: both inputs are scaled first, then the tool runs
  // with the halved numbers. The second picture keeps its name because the step refers to it.
  WritePng("small.png", xkvcli::FitWithin(big, 200, 150));
  WritePng("twin.png", xkvcli::FitWithin(Pattern(400, 300, 4), 200, 150));
  ASSERT_EQ(Tool({"run", "small.png", "InvertXKV(50, 25, 100, 50)", "MergePictureXKV(@, twin.png)",
                  "-o", "expected.png"})
                .status,
            0);
  EXPECT_TRUE(SameImage(Read("expected.png"), shown));
}

// Every failure is a message for the page, and the server goes on.
TEST_F(Serve, FailuresAreMessagesAndTheServerGoesOn) {
  Start();
  const std::string page = NewPage();
  ASSERT_EQ(Upload(page, "small.png", xkvcli::EncodePng(Pattern(9, 7), false))->status, 201);
  // A file beside the server, which a step may not reach.
  WritePng("real.png", Pattern(384, 256));
  const std::string run = "/api/pages/" + page + "/run";
  const std::string png = xkvcli::EncodePng(Pattern(20, 20), false);
  const struct {
    std::string path, body, type;
    int status;
    std::string says;
  } cases[] = {
      {run, "nonsense", "application/json", 400, "not JSON"},
      {run, R"j({"input": 3, "steps": []})j", "application/json", 400, "\"input\""},
      {run, R"j({"input": "chart.png", "steps": [1]})j", "application/json", 400, "string"},
      {run, R"j({"input": "chart.png", "steps": [], "preview": {"width": 1}})j", "application/json",
       400, "preview"},
      {run, R"j({"input": "chart.png", "steps": []})j", "application/octet-stream", 415,
       "application/json"},
      {run, std::string(1000, '[') + std::string(1000, ']'), "application/json", 400,
       "nests deeper"},
      {run, R"j({"input": "chart.png", "steps": ["InvertXVK"]})j", "application/json", 422,
       "did you mean InvertXKV?"},
      {run, R"j({"input": "chart.png", "steps": ["ChangeContrastXKV(1, 2)"]})j", "application/json",
       422, "takes 1 or 3 arguments"},
      {run, R"j({"input": "chart.png", "steps": ["ReplaceGreenChannelXKV(nil)"]})j",
       "application/json", 422, "NilObjectException: the green channel picture is nil."},
      {run, R"j({"input": "chart.png", "steps": ["MergePictureXKV(@, small.png)"]})j",
       "application/json", 422,
       "gave nil (no picture): the two pictures differ in width or height"},
      {run, R"j({"input": "chart.png", "steps": ["PicHandleXKV"]})j", "application/json", 422,
       "gave nil"},
      {run, R"j({"input": "chart.png", "steps": ["ReplaceRedChannelXKV(real.png)"]})j",
       "application/json", 422, "no file named real.png on this page"},
      {run, R"j({"input": "chart.png", "steps": ["PictureLut3DXKV(cube=/etc/passwd)"]})j",
       "application/json", 422, "no file named /etc/passwd on this page"},
      {run, R"j({"input": "real.png", "steps": []})j", "application/json", 422,
       "not a picture of this page"},
      {"/api/pages/0123456789abcdef/run", R"j({"input": "chart.png", "steps": []})j",
       "application/json", 404, "reload the page"},
      {"/api/pages/" + page + "/files", png, "application/octet-stream", 400, "name"},
      {"/api/pages/" + page + "/files?name=cut.png", png.substr(0, png.size() / 2),
       "application/octet-stream", 422, "cut.png: damaged or truncated PNG"},
      {"/api/pages/" + page + "/files?name=big.bin", std::string(kOversize, 'x'),
       "application/octet-stream", 413, "larger than 50 MB"},
      // A picture by its name or as the page asks for one, that is none.
      {"/api/pages/" + page + "/files?name=notes.png", "hello", "application/octet-stream", 422,
       "notes.png is not a picture"},
      {"/api/pages/" + page + "/files?name=x.bin&as=picture", "hello", "application/octet-stream",
       422, "x.bin is not a picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    auto r = client->Post(c.path.c_str(), c.body, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    const json answer = json::parse(r->body);
    EXPECT_NE(answer["error"].get<std::string>().find(c.says), std::string::npos) << r->body;
    auto alive = client->Get("/api/catalogue");
    ASSERT_TRUE(alive && alive->status == 200);
  }
  EXPECT_EQ(client->Get(("/api/pages/" + page + "/files/real.png"))->status, 404);
  // A result number beyond any there can be.
  auto far = client->Get(("/api/pages/" + page + "/results/99999999999999999999999.png"));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->status, 404) << far->body;
  // Requests under any other host name are refused (a page elsewhere that
  // resolves its name to this machine).
  auto other = client->Get("/api/catalogue", {{"Host", "example.com:" + std::to_string(port)}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  EXPECT_EQ(Run(page, "small.png", {"InvertXKV"})["width"], 9);
}

TEST_F(Serve, RefusesPicturesOfMoreThanMaxPixels) {
  Start({"--port", "0", "--max-pixels", "1000"});
  const std::string page = NewPage();
  // 40 x 30 is 1200 pixels, over the limit of 1000; the 30 x 30 picture below has 900 and passes.
  auto r = Upload(page, "wide.png", xkvcli::EncodePng(Pattern(40, 30), false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_NE(r->body.find("wide.png"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("1000"), std::string::npos) << r->body;
  EXPECT_EQ(Upload(page, "ok.png", xkvcli::EncodePng(Pattern(30, 30), false))->status, 201);
  // The chart is there, but refused as `xkvpic run --max-pixels 1000` refuses it.
  auto chart = RunRequest(page, {{"input", "chart.png"}, {"steps", json::array()}});
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->status, 422);
  EXPECT_NE(chart->body.find("chart.png"), std::string::npos) << chart->body;
}

// Uploads live in memory: they come back as sent, under a name a step can
// use, and nothing is written beside the server.
TEST_F(Serve, KeepsUploadsInMemoryUnderPlainNames) {
  const std::vector<std::string> before = Files();
  Start();
  const std::string page = NewPage();
  const std::string bytes = xkvcli::EncodePng(Pattern(11, 5), false);
  const struct {
    std::string given, stored;
  } names[] = {{"../../etc/my photo.png", "my_photo.png"},
               {"C:\\pics\\x.png", "x.png"},
               {"12", "f-12.bin"},
               {".hidden.png", "hidden.png"},
               {"nil", "nil.bin"}};
  for (const auto& n : names) {
    auto r = Upload(page, n.given, bytes);
    ASSERT_TRUE(r && r->status == 201) << n.given;
    EXPECT_EQ(json::parse(r->body)["name"], n.stored) << n.given;
    EXPECT_EQ(client->Get(("/api/pages/" + page + "/files/" + n.stored))->body, bytes);
    EXPECT_EQ(Run(page, n.stored, {"InvertXKV"})["width"], 11) << n.stored;
  }
  auto r = Upload(page, "table", std::string(256, '\x01'));
  EXPECT_FALSE(json::parse(r->body)["picture"].get<bool>());
  EXPECT_EQ(json::parse(r->body)["kind"], "data");
  EXPECT_EQ(json::parse(Upload(page, "p.png", bytes)->body)["kind"], "picture");
  std::vector<std::string> after = Files();
  after.erase(std::remove(after.begin(), after.end(), ".serve-stderr"), after.end());
  EXPECT_EQ(after, before);
}

TEST_F(Serve, ConcurrentPagesGetTheirOwnResults) {
  Start();
  constexpr int kPages = 6;
  std::vector<std::string> got(kPages);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPages; ++i)
    threads.emplace_back([&, i] {
      Client mine(port, token);
      auto p = mine.Post("/api/pages", "", "application/json");
      ASSERT_TRUE(p && p->status == 201);
      const std::string page = json::parse(p->body)["page"];
      mine.Post(("/api/pages/" + page + "/files?name=in.png").c_str(),
                xkvcli::EncodePng(Pattern(50, 40, i), false), "application/octet-stream");
      for (int round = 0; round < 4; ++round) {
        const json request = {
            {"input", "in.png"},
            {"steps", {"ChangeContrastXKV(0." + std::to_string(i) + ")", "InvertXKV"}}};
        auto r =
            mine.Post(("/api/pages/" + page + "/run").c_str(), request.dump(), "application/json");
        ASSERT_TRUE(r && r->status == 200);
        got[i] = mine.Get(json::parse(r->body)["result"].get<std::string>())->body;
      }
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kPages; ++i) {
    WritePng("in.png", Pattern(50, 40, i));
    ASSERT_EQ(Tool({"run", "in.png", "ChangeContrastXKV(0." + std::to_string(i) + ")", "InvertXKV",
                    "-o", "out.png"})
                  .status,
              0);
    EXPECT_EQ(ReadBytes(dir / "out.png"), got[i]) << "page " << i;
  }
}

// 127.0.0.1 only, on the port asked for or the next free one.
TEST_F(Serve, TakesTheNextFreePortOnLoopback) {
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one; getsockname below tells which.
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t size = sizeof a;
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &size);
  const int taken = ntohs(a.sin_port);
  Start({"--port", std::to_string(taken)});
  // Held until Start has read the address, so the port was busy for the whole of the server's
  // search.
  close(busy);
  EXPECT_GT(port, taken);
  EXPECT_LT(port, taken + 100);
  EXPECT_EQ(client->Get("/")->status, 200);
  // 70000 is past the largest port, so the tool must end by itself with a usage error; Tool waits
  // for that.
  const ToolResult wrong = Tool({"serve", "--port", "70000"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--port needs a whole number from 0 to 65535"), std::string::npos);
}

// --open hands the page's address to xdg-open, here a stand-in that notes it.
TEST_F(Serve, OpenStartsTheBrowserOnThePage) {
  fs::create_directories(dir / "bin");
  Write("bin/xdg-open", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  // The scratch folder comes first, so its script is found before any installed xdg-open; the rest
  // of PATH stays for the commands the script uses. It has to be set before Start, which passes it
  // to the child.
  environment = {"PATH=" + Path("bin") + ":" + getenv("PATH")};
  Start({"--port", "0", "--open"});
  std::string opened;
  // The script runs on its own time after the address is printed, so this waits up to 5 seconds.
  // ReadBytes gives an empty string while the file does not exist.
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    opened = ReadBytes(dir / "bin/opened");
  }
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(port) + "/\n");
}

// A page of another site (another port of 127.0.0.1 too) can make the browser
// send requests, but cannot read the page's token: nothing that changes a
// page is done for it, and no page is made or pushed out.
TEST_F(Serve, RefusesRequestsThatDoNotComeFromThePage) {
  Start();
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  const std::string page = NewPage();
  const std::string mine = "http://127.0.0.1:" + std::to_string(port);
  const std::string other = "http://127.0.0.1:" + std::to_string(port + 1);
  const struct {
    std::string token, origin, type, says;
  } cases[] = {
      {"", "", "application/json", "token"},
      {"", other, "text/plain", "token"},
      {std::string(32, '0'), mine, "application/json", "token"},
      {"TOKEN", other, "application/json", "another site"},
      {"TOKEN", "null", "application/json", "another site"},
      {"TOKEN", mine, "text/plain", "JSON"},
      {"TOKEN", mine, "application/x-www-form-urlencoded", "JSON"},
  };
  Client bare(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 5) + " " + c.origin + " " + c.type);
    Headers h;
    if (!c.token.empty()) h.emplace_back("X-Xkvpic-Token", c.token == "TOKEN" ? token : c.token);
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    // More new pages than the server keeps: the page's own would go.
    for (int i = 0; i < 10; ++i) {
      auto r = bare.Post("/api/pages", "{}", c.type, h);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 403) << r->body;
      EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find(c.says), std::string::npos)
          << r->body;
    }
    auto up = bare.Post("/api/pages/" + page + "/files?name=x.png",
                        xkvcli::EncodePng(Pattern(5, 5), false), c.type, h);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 403);
    auto run = bare.Post("/api/pages/" + page + "/run", R"({"input": "chart.png", "steps": []})",
                         c.type, h);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 403);
  }
  EXPECT_EQ(client->Get(("/api/pages/" + page + "/files/x.png"))->status, 404);
  EXPECT_EQ(Run(page, "chart.png", {"InvertXKV"})["width"], xkvcli::kChartWidth);
  // The page's own requests, from its origin, and no framing by anyone.
  auto r = client->Post("/api/pages", "", "application/json", {{"Origin", mine}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  for (const char* path : {"/", "/api/catalogue"}) {
    auto g = client->Get(path);
    EXPECT_EQ(g->Header("content-security-policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(g->Header("x-frame-options"), "DENY") << path;
  }
}

// A client that sends its request a byte at a time is cut at the deadline,
// and others are served meanwhile; bodies larger than a request takes are
// refused before they are read.
TEST_F(Serve, SlowAndOversizedRequestsDoNotHoldTheServer) {
  Start();
  const std::string page = NewPage();
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(Connect());
    ASSERT_EQ(send(slow.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  }
  bool cut = false;
  int sent = 0;
  auto other = NewClient();
  while (!cut && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
    for (int s : slow) (void)!send(s, "X", 1, MSG_NOSIGNAL);
    ++sent;
    EXPECT_EQ(Run(page, "chart.png", {"InvertXKV"})["width"], xkvcli::kChartWidth);
    Receive(slow[0], 1000, &cut);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_TRUE(cut) << "still held after " << seconds << " s";
  EXPECT_GT(seconds, 8.0);
  EXPECT_GT(sent, 5);
  for (int s : slow) close(s);

  // 40 MB of JSON announced: the answer comes before any of it is sent.
  const int big = Connect();
  const std::string head = "POST /api/pages/" + page +
                           "/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nX-Xkvpic-Token: " + token +
                           "\r\nContent-Length: 41943040\r\n\r\n[[[[";
  ASSERT_EQ(send(big, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  const std::string answer = Receive(big, 2000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  close(big);
}

// HTTP/1.1 as browsers and other clients speak it: requests one after
// another on a kept connection, HEAD, HTTP/1.0; a malformed or
// oversized head, a body without its length and a form of two files are
// answered with an error, and the connection is closed after it.
TEST_F(Serve, SpeaksHttp11AndRefusesMalformedRequests) {
  Start();
  const std::string page = NewPage();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string upload = "POST /api/pages/" + page + "/files?name=t.bin HTTP/1.1\r\n" + host +
                             "X-Xkvpic-Token: " + token + "\r\n";
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nA\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\nB\r\n--b--\r\n";
  const struct {
    std::string sent;
    std::vector<std::string> answers;  // the status lines, in order
    bool closed;                       // the server ends the connection after them
    std::string says;                  // in the last answer's body
  } cases[] = {
      {"GET /app.js HTTP/1.1\r\n" + host + "\r\nGET /api/catalogue HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 200", "HTTP/1.1 200"},
       false,
       "\"groups\""},
      {"HEAD /app.js HTTP/1.1\r\n" + host + "\r\n", {"HTTP/1.1 200"}, false, ""},
      {"GET / HTTP/1.0\r\n" + host + "\r\n", {"HTTP/1.1 200"}, true, "xkvpic-token"},
      {upload + "Content-Type: application/octet-stream\r\nContent-Length: 4\r\n\r\nabcd",
       {"HTTP/1.1 201"},
       false,
       "t.bin"},
      {upload + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form,
       {"HTTP/1.1 400"},
       false,
       "one file"},
      {upload + "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                "4\r\nabcd\r\n0\r\n\r\n",
       {"HTTP/1.1 411"},
       true,
       "Content-Length"},
      {"HELLO\r\n\r\n", {"HTTP/1.1 400"}, true, "first line"},
      {"GET / HTTP/1.1\r\nBad header\r\n" + host + "\r\n", {"HTTP/1.1 400"}, true, "header"},
      {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'x') + "\r\n\r\n",
       {"HTTP/1.1 431"},
       true,
       "head"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       {"HTTP/1.1 414"},
       true,
       "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 60));
    const int s = Connect();
    ASSERT_EQ(send(s, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size()));
    bool ended = false;
    const std::string got = Receive(s, 1000, &ended);
    close(s);
    std::size_t at = 0;
    for (const std::string& status : c.answers) {
      at = got.find(status, at);
      ASSERT_NE(at, std::string::npos) << status << " in " << got.substr(0, 300);
      ++at;
    }
    EXPECT_EQ(got.find("HTTP/1.1 ", at), std::string::npos)
        << "more answers: " << got.substr(0, 300);
    EXPECT_EQ(ended, c.closed) << got.substr(0, 300);
    EXPECT_NE(got.find(c.says, at), std::string::npos) << got.substr(0, 300);
  }
}

// A client that asks before it sends its body is told to go on; HEAD gives
// the length of the body that GET sends, without the body.
TEST_F(Serve, AnswersExpectContinueAndHead) {
  Start();
  const std::string page = NewPage();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string upload = "POST /api/pages/" + page + "/files?name=t.bin HTTP/1.1\r\n" + host +
                             "X-Xkvpic-Token: " + token + "\r\n";
  const int ask = Connect();
  const std::string expect = upload +
                             "Content-Type: application/octet-stream\r\nExpect: 100-continue\r\n"
                             "Content-Length: 4\r\n\r\n";
  ASSERT_EQ(send(ask, expect.data(), expect.size(), MSG_NOSIGNAL), ssize_t(expect.size()));
  EXPECT_EQ(Receive(ask, 1000), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(send(ask, "wxyz", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(Receive(ask, 1000).rfind("HTTP/1.1 201", 0), 0u);
  close(ask);
  EXPECT_EQ(client->Get("/api/pages/" + page + "/files/t.bin")->body, "wxyz");
  const int s = Connect();
  const std::string head = "HEAD /app.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  const std::string got = Receive(s, 1500);
  close(s);
  EXPECT_NE(
      got.find("Content-Length: " + std::to_string(client->Get("/app.js")->body.size()) + "\r\n"),
      std::string::npos)
      << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
}

TEST_F(Serve, RefusesConnectionsBeyondThePerAddressCap) {
  Start();
  std::vector<int> held;
  std::size_t refusedAt = 0;
  for (std::size_t i = 0; i <= xkvcli::kMaxConnectionsPerAddress && !refusedAt; ++i) {
    held.push_back(Connect());
    const std::string got = Receive(held.back(), 300);
    if (!got.empty()) {
      EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
      refusedAt = i + 1;
    }
  }
  EXPECT_EQ(refusedAt, xkvcli::kMaxConnectionsPerAddress + 1);
  for (int s : held) close(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(NewClient()->Get("/api/catalogue")->status, 200);
}

// One budget for every page: the least recently used page goes first, and
// says so on its next request.
TEST_F(Serve, MemoryBudgetDropsTheLeastRecentlyUsedPage) {
  const std::string photo = xkvcli::EncodePng(Pattern(1000, 800, 5), false);
  const std::uint64_t chart = xkvcli::EncodePng(xkvcli::TestChart(), true).size() +
                              std::uint64_t(xkvcli::kChartWidth) * xkvcli::kChartHeight * 4;
  const std::uint64_t perPage = chart + photo.size() + 1000 * 800 * 4;
  const std::uint64_t mb = (perPage * 5 / 2 >> 20) + 1;  // two pages fit, not three
  Start({"--port", "0", "--memory", std::to_string(mb)});
  const std::string a = NewPage(), b = NewPage();
  ASSERT_EQ(Upload(a, "photo.png", photo)->status, 201);
  ASSERT_EQ(Upload(b, "photo.png", photo)->status, 201);
  // a is used again, so b is the least recently used.
  EXPECT_EQ(client->Get(("/api/pages/" + a + "/files/photo.png"))->status, 200);
  const std::string c = NewPage();
  ASSERT_EQ(Upload(c, "photo.png", photo)->status, 201);
  auto gone = RunRequest(b, {{"input", "photo.png"}, {"steps", json::array()}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  const json said = json::parse(gone->body);
  EXPECT_TRUE(said["dropped"].get<bool>());
  EXPECT_NE(said["error"].get<std::string>().find("reload"), std::string::npos);
  for (const std::string& kept : {a, c})
    EXPECT_EQ(Run(kept, "photo.png", {"InvertXKV"})["width"], 1000);
  // A picture that cannot fit however many pages go is refused.
  const std::string huge = xkvcli::EncodePng(Pattern(2000, 2000, 6), false);
  auto r = Upload(a, "huge.png", huge);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 507) << r->body;
  EXPECT_NE(r->body.find("--memory"), std::string::npos);
  EXPECT_EQ(Run(a, "photo.png", {"InvertXKV"})["width"], 1000);
}

// A full render stops for a newer request of its page (a preview or another
// full render), and lets other pages' previews through between its steps.
TEST_F(Serve, FullRendersGiveWayToNewerRequestsAndPreviews) {
  Start();
  const std::string a = NewPage(), b = NewPage();
  const std::string big = xkvcli::EncodePng(Pattern(3000, 2000, 7), false);
  ASSERT_EQ(Upload(a, "big.png", big)->status, 201);
  ASSERT_EQ(Upload(b, "big.png", big)->status, 201);
  const std::vector<std::string> slow(64, "ChangeContrastXKV(0.5)");
  // The long render of page a, in the background: its status, once done.
  auto longRender = [&](std::atomic<int>* status) {
    return std::thread([this, a, slow, status] {
      auto r =
          NewClient()->Post(("/api/pages/" + a + "/run").c_str(),
                            json{{"input", "big.png"}, {"steps", slow}}.dump(), "application/json");
      *status = r ? r->status : -1;
    });
  };
  const struct {
    std::string page;
    bool preview;
    int longStatus;
  } cases[] = {{a, false, 409}, {a, true, 409}, {b, true, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page == a ? "same page" : "other page") +
                 (c.preview ? " preview" : " full"));
    std::atomic<int> status{0};
    std::thread t = longRender(&status);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    const json answer = c.preview ? Run(c.page, "big.png", {"InvertXKV"}, std::make_pair(300, 200))
                                  : Run(c.page, "big.png", {"InvertXKV"});
    EXPECT_EQ(answer["width"], c.preview ? 300 : 3000);
    if (c.longStatus == 200) {
      EXPECT_EQ(status, 0) << "the preview waited for the full render";
    }
    t.join();
    EXPECT_EQ(status, c.longStatus);
  }
}

}  // namespace
}  // namespace xkvclitest
