#include "publish_window.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <tuple>

namespace corvane {

PublishWindow::PublishWindow(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {
  std::tie(room_tx_, room_rx_) = make_queue<Room>();
  std::tie(failures_tx_, failures_rx_) = make_queue<Error>();
  for (std::size_t i = 0; i < kPublishesInFlight; ++i) (void)room_tx_.try_send(Room{});
}

asio::awaitable<void> PublishWindow::start(Client& client, Message message) {
  // The window holds a sender, so the queue never closes under us.
  (void)co_await room_rx_.async_receive(asio::use_awaitable);
  asio::co_spawn(strand_, client.publish(std::move(message)),
                 [room = room_tx_, failures = failures_tx_](std::exception_ptr thrown, Result<void> published) {
                   if (thrown) {
                     (void)failures.try_send(Error::channel_error());
                   } else if (!published) {
                     (void)failures.try_send(std::move(published.error()));
                   }
                   (void)room.try_send(Room{});
                 });
}

asio::awaitable<Error> PublishWindow::next_failure() {
  auto failure = co_await failures_rx_.async_receive(asio::use_awaitable);
  co_return failure ? std::move(*failure) : Error::channel_error();
}

asio::awaitable<void> PublishWindow::settle() {
  for (std::size_t i = 0; i < kPublishesInFlight; ++i) (void)co_await room_rx_.async_receive(asio::use_awaitable);
  for (std::size_t i = 0; i < kPublishesInFlight; ++i) (void)room_tx_.try_send(Room{});
}

}  // namespace corvane
