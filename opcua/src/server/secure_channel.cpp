#include "server/server_core.h"

namespace opcua::server {
namespace {
class Refuse final : public tcp::ChunkSink {
 public:
  std::uint32_t on_chunk(tcp::Connection&, const tcp::Header&,
                         std::vector<std::uint8_t>&) override {
    return tcp::code::BadSecurityPolicyRejected;
  }
  void on_closed() override {}
};
}  // namespace

std::shared_ptr<tcp::ChunkSink> make_channel(std::shared_ptr<ServerCore>,
                                             std::shared_ptr<tcp::Connection>) {
  return std::make_shared<Refuse>();
}

}  // namespace opcua::server
