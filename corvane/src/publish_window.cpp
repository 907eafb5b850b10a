/*
 * Keeps a bounded number of publishes in flight on each client by giving every client a share of
 * permits. The constructor sizes each share from the client's publish limit. try_start or start
 * takes a permit, then launch spawns publish_or_drop on the strand. The completion handler records
 * any failure, drops the under_way count, finishes the progress work and gives the permit back.
 * settle awaits each share's drain, next_failure reads the failures queue, and first_failure reads
 * the recorded first error under the mutex.
 */
#include "publish_window.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <tuple>

namespace corvane {
namespace {

// What a publish that threw instead of completing failed with.
Error thrown_error(const std::exception_ptr& thrown) {
  // Rethrowing is the only way to get at the exception's type. A std::exception keeps its what()
  // text, and anything else gets a fixed text.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Error::general(e.what());
  } catch (...) {
    return Error::general("unknown exception");
  }
}

}  // namespace

PublishWindow::PublishWindow(const asio::any_io_executor& executor, const ClientList& clients,
                             std::shared_ptr<LoopProgress> progress)
    : strand_(asio::make_strand(executor)), progress_(std::move(progress)) {
  std::tie(failures_tx_, failures_rx_) = make_queue<Error>();
  shares_.reserve(clients.size());
  for (const auto& client : clients) {
    // The clamp keeps every share between 1 and kPublishesInFlight. A reported limit of 0 becomes
    // 1, so a client can always make progress, and a limit above kPublishesInFlight is cut down to
    // it.
    const std::size_t size = std::clamp<std::size_t>(client->publish_limit(), 1, kPublishesInFlight);
    shares_.push_back(Share{client.get(), size, Permits(size)});
  }
}

// Expects a client the window was made over. The lookup compares addresses, so it must be the same
// object that was in the list.
PublishWindow::Share& PublishWindow::share_of(const Client& client) {
  // A handful of clients: a scan is quicker than a map.
  return *std::ranges::find(shares_, &client, &Share::client);
}

std::size_t PublishWindow::share(const Client& client) const {
  return std::ranges::find(shares_, &client, &Share::client)->size;
}

bool PublishWindow::try_start(Client& client, Message& message, Sender sender) {
  auto& share = share_of(client);
  // On failure nothing has been moved out of `message`, so the caller still owns it and can fall
  // back to start.
  if (!share.room.try_acquire()) return false;
  launch(client, std::move(message), share.room, sender);
  return true;
}

asio::awaitable<void> PublishWindow::start(Client& client, Message message, Sender sender) {
  auto& share = share_of(client);
  // Suspends while the share is full. If the coroutine is cancelled here, launch never runs, so no
  // publish and no progress work were started.
  co_await share.room.acquire();
  launch(client, std::move(message), share.room, sender);
}

void PublishWindow::launch(Client& client, Message message, const Permits& room, Sender sender) {
  // The count goes up before the spawn, so under_way() already includes this publish when launch
  // returns.
  shared_->under_way.fetch_add(1);
  const auto work = progress_->start();
  // The handler captures copies of the shared_ptrs (shared state, progress) and the queue sender,
  // so its bookkeeping does not depend on the window's members.
  asio::co_spawn(strand_, publish_or_drop(client, std::move(message), sender),
                 [room, shared = shared_, failures = failures_tx_, progress = progress_, work](
                     std::exception_ptr thrown, Result<void> published) {
                   std::optional<Error> failure;
                   if (thrown) {
                     failure = thrown_error(thrown);
                   } else if (!published) {
                     failure = std::move(published.error());
                   }
                   // Both a thrown exception and a failed Result end up here. publish_or_drop has
                   // already turned a refusal into a success, so only transport failures reach
                   // this point.
                   if (failure) {
                     {
                       std::lock_guard lock(shared->mutex);
                       // Only the earliest failure is kept here. Later ones reach callers only
                       // through the failures queue.
                       if (!shared->first_failure) shared->first_failure = *failure;
                     }
                     (void)failures.try_send(std::move(*failure));
                   }
                   // The permit is given back last, so a start woken by the release already sees
                   // under_way and progress updated for this publish.
                   shared->under_way.fetch_sub(1);
                   progress->finish(work);
                   room.release();
                 });
}

asio::awaitable<Error> PublishWindow::next_failure() {
  auto failure = co_await failures_rx_.async_receive(asio::use_awaitable);
  co_return failure ? std::move(*failure) : Error::channel_error();  // never closed: we hold a sender
}

asio::awaitable<void> PublishWindow::settle() {
  // Each share is drained one after another, so this completes only after every client's publishes
  // have settled.
  for (auto& share : shares_) co_await share.room.drain();
}

std::optional<Error> PublishWindow::first_failure() const {
  // The mutex is needed because completion handlers write first_failure on the strand while the
  // loop's task reads it.
  std::lock_guard lock(shared_->mutex);
  return shared_->first_failure;
}

}  // namespace corvane
