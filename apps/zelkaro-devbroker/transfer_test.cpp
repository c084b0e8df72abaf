// The agent's transfer channel against the development broker's transfer endpoints, over
// mutual TLS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "broker.h"
#include "cli.h"
#include "material.h"
#include "platform/fs.h"
#include "test_agent.h"
#include "transfer/channel.h"

namespace zelkaro::devbroker {
namespace {

namespace fs = platform::fs;
using testing::TestAgent;
using transfer::kChunkSize;
using namespace std::chrono_literals;

class TransferChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *fs::MakeTempDir("zk-channel-");
    dir_ = fs::Join(tmp_, "broker");
    std::ostringstream ignored;
    ASSERT_TRUE(Init(dir_, ignored).ok());
    StartBroker();
    ca_ = *fs::ReadFile(fs::Join(dir_, kCaCertFile));
    agent_ = TestAgent::Create("a_channel");
    ASSERT_TRUE(agent_.Enroll(broker_->ListenAddress(), ca_).ok());
    root_ = fs::Join(tmp_, "root");
    ASSERT_TRUE(fs::MkdirAll(root_, fs::kPrivate).ok());
    policy_.Roots = {root_};
    policy_.MaxBytes = int64_t(1) << 30;
  }
  void TearDown() override {
    broker_.reset();
    (void)fs::RemoveAll(tmp_);
  }
  void StartBroker() {
    BrokerOptions o;
    o.dir = dir_;
    o.listen_port = 0;
    o.auto_approve = true;
    o.log = [](const std::string&) {};
    o.chunk_fault = [this](const std::string&, int64_t index) {
      std::lock_guard lock(mu_);
      ++puts_[index];
      auto it = faults_.find(index);
      if (it == faults_.end() || it->second.empty()) return 0;
      int status = it->second.front();
      it->second.erase(it->second.begin());
      return status;
    };
    broker_ = std::move(*Broker::Start(std::move(o)));
  }
  transfer::Channel ChannelFor(const TestAgent& agent) {
    transfer::Channel c;
    c.tls = agent.Tls(ca_, true);
    c.tls.server_name = "localhost";
    c.broker_url = "wss://" + broker_->ListenAddress() + "/v1/agent?x=1";
    c.state_dir = fs::Join(tmp_, "state");
    c.pause = [](const base::Context&, std::chrono::milliseconds) {};
    return c;
  }
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = fs::Join(root_, name);
    EXPECT_TRUE(fs::WriteFile(path, data, fs::kPrivate).ok());
    return path;
  }
  std::string Content(const std::string& id) {
    auto c = fs::ReadFile(fs::Join(fs::Join(fs::Join(dir_, "transfers"), id), "content"));
    return c.ok() ? *c : "<none>";
  }
  // Chunk uploads that reached the broker, by index.
  std::map<int64_t, int> Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }
  std::vector<std::string> Staged() {
    auto list = fs::ListDir(fs::Join(tmp_, "state/transfers"));
    return list.ok() ? *list : std::vector<std::string>{};
  }

  std::string tmp_, dir_, ca_, root_;
  std::unique_ptr<Broker> broker_;
  TestAgent agent_;
  transfer::Policy policy_;
  std::mutex mu_;
  std::map<int64_t, int> puts_;
  std::map<int64_t, std::vector<int>> faults_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

TEST(TransferIdTest, BoundToAgentAndContent) {
  const std::string h = base::Sha256Hex("content");
  const std::string id = transfer::TransferID("a_1", h);
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(id.rfind("tr_", 0), 0u);
  EXPECT_EQ(id, transfer::TransferID("a_1", h));
  EXPECT_NE(id, transfer::TransferID("a_2", h));
  EXPECT_NE(id, transfer::TransferID("a_1", base::Sha256Hex("other")));
  std::string input = "a_1";
  input.push_back('\0');
  input += h;
  EXPECT_EQ(id, "tr_" + base::Sha256Hex(input).substr(0, 32));
}

TEST_F(TransferChannelTest, PublishesInChunksAndResumes) {
  const std::string data = Pattern(2 * kChunkSize + 1);  // three chunks, the last of 1 byte
  const std::string path = Write("big.bin", data);
  faults_[1] = {500, 500, 500, 500, 500};  // chunk 1 fails every attempt
  auto first = transfer::publishTransfer(base::Context::Background(), ChannelFor(agent_), agent_.id,
                                         policy_, false, path);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text(),
            "broker transfer HTTP 500: {\"error\":\"chunk refused for a test\"}");
  EXPECT_EQ(Puts()[1], 5);  // five attempts

  // The broker held chunks 0 and 2 (a restart in between changes nothing): only 1 is sent.
  broker_.reset();
  StartBroker();
  puts_.clear();
  faults_[1] = {503};  // one refusal, then accepted
  auto second = transfer::publishTransfer(base::Context::Background(), ChannelFor(agent_),
                                          agent_.id, policy_, false, path);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((Puts()), (std::map<int64_t, int>{{1, 2}}));
  EXPECT_EQ(second->transfer_id, transfer::TransferID(agent_.id, base::Sha256Hex(data)));
  EXPECT_EQ(second->size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(Content(second->transfer_id), data);

  // An empty file: creation, no chunk, commit.
  Write("empty", "");
  puts_.clear();
  auto empty = transfer::publishTransfer(base::Context::Background(), ChannelFor(agent_), agent_.id,
                                         policy_, false, fs::Join(root_, "empty"));
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(Puts().empty());
  EXPECT_EQ(Content(empty->transfer_id), "");
  // A folder as an archive; its temporary ZIP (in a temporary directory of the test's own) is
  // gone afterwards.
  const std::string temp = fs::Join(tmp_, "temp");
  ASSERT_TRUE(fs::MkdirAll(temp, fs::kPrivate).ok());
  ::setenv("TMPDIR", temp.c_str(), 1);
  auto folder = transfer::publishTransfer(base::Context::Background(), ChannelFor(agent_),
                                          agent_.id, policy_, true, root_);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  EXPECT_EQ(base::Sha256Hex(Content(folder->transfer_id)), folder->sha256);
  EXPECT_TRUE(fs::ListDir(temp)->empty());
}

TEST_F(TransferChannelTest, ACancelledPublishStopsEveryWorker) {
  const std::string path = Write("big.bin", Pattern(6 * kChunkSize));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> cancelled{false};
  std::map<int64_t, int> at_cancel;
  transfer::Channel c = ChannelFor(agent_);
  faults_[0] = {503, 503, 503, 503, 503};
  c.pause = [&](const base::Context& pctx, std::chrono::milliseconds) {
    if (!cancelled.exchange(true)) {
      cancel();
      at_cancel = Puts();
    }
    (void)pctx.WaitFor(10s);  // returns at once: the context is done
  };
  auto r = transfer::publishTransfer(ctx, c, agent_.id, policy_, false, path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrorKind::kCanceled)) << r.error().Text();
  // Every worker has returned: the requests of the three other workers that were on the way when
  // the publish was cancelled may still reach the broker, but no worker went on to another chunk
  // or another attempt. (A worker may have finished its first chunk and taken a fifth before the
  // cancellation.) Stopping the broker waits for the requests it is still serving.
  broker_.reset();
  const auto seen = Puts();
  EXPECT_LE(seen.size(), at_cancel.size() + 3) << "a worker went on after the cancellation";
  for (const auto& [index, count] : seen) EXPECT_EQ(count, 1) << index;
}

TEST_F(TransferChannelTest, FetchesIntoAStagedFile) {
  const std::string data = Pattern(3 * 1024 * 1024 + 7);
  const std::string src = fs::Join(tmp_, "offer.bin");
  ASSERT_TRUE(fs::WriteFile(src, data, fs::kPrivate).ok());
  std::ostringstream out, err;
  ASSERT_EQ(RunCommand({"transfer", "put", dir_, src, "--agent", agent_.id}, out, err, [] {}), 0)
      << err.str();
  const std::string line = out.str();
  const std::string id = line.substr(12, line.find(' ') - 12);
  const std::string hash = base::Sha256Hex(data);
  EXPECT_EQ(line, "transfer_id=" + id + " size=" + std::to_string(data.size()) + " sha256=" + hash +
                      "\n");

  auto staged = transfer::fetchTransfer(base::Context::Background(), ChannelFor(agent_), id,
                                        static_cast<int64_t>(data.size()), hash);
  ASSERT_TRUE(staged.ok()) << staged.error().Text();
  EXPECT_EQ(*fs::ReadFile(*staged), data);
  EXPECT_EQ(fs::Dir(*staged), fs::Join(tmp_, "state/transfers"));
  EXPECT_EQ(fs::Base(*staged).rfind(".download-", 0), 0u);
  EXPECT_EQ(fs::Stat(*staged)->mode, 0600);
  ASSERT_TRUE(fs::Remove(*staged).ok());
  // Size 0: no size check, the hash still required (any letter case).
  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto unsized =
      transfer::fetchTransfer(base::Context::Background(), ChannelFor(agent_), id, 0, upper);
  ASSERT_TRUE(unsized.ok()) << unsized.error().Text();
  ASSERT_TRUE(fs::Remove(*unsized).ok());

  TestAgent other = TestAgent::Create("a_other");
  ASSERT_TRUE(other.Enroll(broker_->ListenAddress(), ca_).ok());
  struct Case {
    const char* name;
    TestAgent* agent;
    std::string id;
    int64_t size;
    std::string hash;
    const char* error;
  } cases[] = {
      {"wrong size", &agent_, id, 5, hash, "transfer size mismatch"},
      {"wrong hash", &agent_, id, 0, base::Sha256Hex("x"), "transfer hash mismatch"},
      {"no hash", &agent_, id, 0, "", "transfer hash mismatch"},
      {"unknown", &agent_, "tr_none", 0, hash, "broker transfer HTTP 404"},
      {"escaping id", &agent_, "../../v1/renew", 0, hash, "broker transfer HTTP 404"},
      {"another agent's", &other, id, 0, hash, "broker transfer HTTP 403"},
  };
  for (const auto& c : cases) {
    auto r = transfer::fetchTransfer(base::Context::Background(), ChannelFor(*c.agent), c.id,
                                     c.size, c.hash);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(Staged().empty());  // nothing left behind
}

}  // namespace
}  // namespace zelkaro::devbroker
