#include "app/ui/runtime.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFileDialog>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <memory>
#include <mutex>
#include <vector>

#include "common/crash.h"

namespace ui {
namespace {

// Background work may block for a whole restore or a connection attempt without a time limit,
// so the pool grows instead of queueing; and it is never destroyed, because closing the window
// must not wait for such work.
QThreadPool* background_pool() {
  static QThreadPool* pool = [] {
    auto* created = new QThreadPool;
    created->setMaxThreadCount(256);
    return created;
  }();
  return pool;
}

// An unexpected failure on the main thread: recorded by the crash hook, then the program ends
// with status 101.
void crash_on_main_thread(const common::CrashReport& report) {
  common::run_crash_hook(report);
  QCoreApplication::exit(101);
}

}  // namespace

class Runtime::Mailbox : public app::TaskRunner {
 public:
  explicit Mailbox(Runtime* runtime) : runtime_(runtime) {}
  void detach() {
    std::lock_guard lock(mutex_);
    runtime_ = nullptr;
  }
  void deliver(app::Message message) override {
    std::lock_guard lock(mutex_);
    if (runtime_ != nullptr) runtime_->deliver(std::move(message));
  }
  void browse_for_backup() override {
    std::lock_guard lock(mutex_);
    if (runtime_ != nullptr) runtime_->browse_for_backup();
  }
  void copy_to_clipboard(std::string text) override {
    std::lock_guard lock(mutex_);
    if (runtime_ != nullptr) runtime_->copy_to_clipboard(std::move(text));
  }
  void beep() override {
    std::lock_guard lock(mutex_);
    if (runtime_ != nullptr) runtime_->beep();
  }
  void start_in_background(std::function<void()> work) override { background_pool()->start(std::move(work)); }

 private:
  std::recursive_mutex mutex_;
  Runtime* runtime_;
};

namespace {
// Mailboxes are never freed (see Runtime::mailbox_); kept here so that they stay reachable.
Runtime::Mailbox* new_mailbox(Runtime* runtime) {
  static std::mutex mutex;
  static auto* all = new std::vector<std::unique_ptr<Runtime::Mailbox>>;
  std::lock_guard lock(mutex);
  all->push_back(std::make_unique<Runtime::Mailbox>(runtime));
  return all->back().get();
}
}  // namespace

Runtime::Runtime(app::AppState state, UpdateFunction update_function, TaskFunction task_function)
    : state_(std::move(state)),
      update_(std::move(update_function)),
      run_task_(std::move(task_function)),
      view_(std::make_unique<MainView>([this](app::Message message) { enqueue(std::move(message)); })),
      pool_(background_pool()),
      mailbox_(new_mailbox(this)) {
  refresh();
}

Runtime::~Runtime() { mailbox_->detach(); }

bool Runtime::wait_for_background(int milliseconds) { return pool_->waitForDone(milliseconds); }

void Runtime::deliver(app::Message message) {
  if (QThread::currentThread() == thread()) {
    enqueue(std::move(message));
    return;
  }
  // Posted events keep the order of one sending thread.
  QMetaObject::invokeMethod(
      this, [this, message = std::move(message)]() mutable { enqueue(std::move(message)); }, Qt::QueuedConnection);
}

void Runtime::enqueue(app::Message message) {
  queue_.push_back(std::move(message));
  if (batch_scheduled_) return;
  batch_scheduled_ = true;
  // Runs once the event loop has dealt with the events already pending.
  QMetaObject::invokeMethod(this, &Runtime::run_batch, Qt::QueuedConnection);
}

void Runtime::run_batch() {
  batch_scheduled_ = false;
  // Messages that arrive while this batch runs (also from its own tasks) wait for the next one.
  std::deque<app::Message> batch;
  batch.swap(queue_);
  try {
    for (auto& message : batch) {
      app::Task task = update_(state_, std::move(message));
      run_task_(std::move(task), *mailbox_);
    }
    refresh();
  } catch (...) {
    crash_on_main_thread(common::describe_current_exception());
  }
}

void Runtime::refresh() {
  view_->render(state_);
  ++refreshes_;
}

void Runtime::browse_for_backup() {
  auto* dialog = new QFileDialog(nullptr, QString::fromUtf8(BROWSE_DIALOG_TITLE));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::NonModal);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Qt's own dialog, so that the filter names show exactly as written while the patterns after
  // them (hidden) do the matching.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setOption(QFileDialog::HideNameFilterDetails);
  QStringList filters;
  for (const FileFilter& filter : BACKUP_FILE_FILTERS)
    filters << QStringLiteral("%1 (%2)").arg(QString::fromUtf8(filter.name), QString::fromLatin1(filter.patterns));
  dialog->setNameFilters(filters);
  dialog->setDefaultSuffix(QStringLiteral("bak"));
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::finished, this, [this, dialog, answered](int result) {
    if (*answered) return;
    *answered = true;
    std::optional<std::string> path;
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.front().isEmpty())
      path = chosen.front().toStdString();
    deliver(app::BackupFileChosen{std::move(path)});
  });
  dialog->show();
}

void Runtime::copy_to_clipboard(std::string text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void Runtime::beep() { QApplication::beep(); }

void Runtime::start_in_background(std::function<void()> work) { pool_->start(std::move(work)); }

}  // namespace ui
