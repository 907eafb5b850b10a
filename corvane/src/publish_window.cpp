#include "publish_window.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <tuple>

namespace corvane {

PublishWindow::PublishWindow(const asio::any_io_executor& executor, std::shared_ptr<LoopProgress> progress)
    : strand_(asio::make_strand(executor)), room_(kPublishesInFlight), progress_(std::move(progress)) {
  std::tie(failures_tx_, failures_rx_) = make_queue<Error>();
}

asio::awaitable<void> PublishWindow::start(Client& client, Message message, Sender sender) {
  co_await room_.acquire();
  const auto work = progress_->start();
  asio::co_spawn(strand_, publish_or_drop(client, std::move(message), sender),
                 [room = room_, failures = failures_tx_, progress = progress_, work](std::exception_ptr thrown,
                                                                                     Result<void> published) {
                   if (thrown) {
                     (void)failures.try_send(Error::channel_error());
                   } else if (!published) {
                     (void)failures.try_send(std::move(published.error()));
                   }
                   progress->finish(work);
                   room.release();
                 });
}

asio::awaitable<Error> PublishWindow::next_failure() {
  auto failure = co_await failures_rx_.async_receive(asio::use_awaitable);
  co_return failure ? std::move(*failure) : Error::channel_error();
}

asio::awaitable<void> PublishWindow::settle() { co_await room_.drain(); }

}  // namespace corvane
