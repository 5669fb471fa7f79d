// kestov-test-prompt: a dialog shaped like a system authentication prompt
// (a text, an optional password field, buttons), for the system-dialog
// tests. It prints "shown" once its dialogs are up, and for each press
// "pressed=<button> dialog=<n>" followed, when it has a password field, by
// "password=<what the field held>"; it exits 0 when every dialog is closed.
//
// Usage: kestov-test-prompt [--text TEXT] [--buttons A,B,...] [--password]
//                           [--count N] [--name APPLICATION-NAME]
// Run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 so that it shows itself on the
// accessibility bus.
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kestov-test-prompt [--text TEXT] [--buttons A,B,...] [--password] [--count N] [--name NAME]\n");
}

}  // namespace

int main(int argc, char** argv) {
  QString text = QStringLiteral("需要认证才能执行此操作");
  QStringList buttons = {QStringLiteral("取消"), QStringLiteral("认证")};
  bool password = false;
  int count = 1;
  QString name = QStringLiteral("kestov-test-prompt");
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--text") && hasValue) {
      text = QString::fromUtf8(argv[++i]);
    } else if (!std::strcmp(argv[i], "--buttons") && hasValue) {
      buttons = QString::fromUtf8(argv[++i]).split(',', Qt::SkipEmptyParts);
    } else if (!std::strcmp(argv[i], "--password")) {
      password = true;
    } else if (!std::strcmp(argv[i], "--count") && hasValue) {
      count = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--name") && hasValue) {
      name = QString::fromUtf8(argv[++i]);
    } else if (!std::strcmp(argv[i], "--help")) {
      Usage();
      return 0;
    } else {
      Usage();
      return 2;
    }
  }
  if (count < 1 || buttons.isEmpty()) {
    Usage();
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication app(argc, argv);
  QApplication::setApplicationName(name);
  QApplication::setQuitOnLastWindowClosed(false);
  std::vector<std::unique_ptr<QDialog>> dialogs;
  int open = count;
  for (int n = 0; n < count; ++n) {
    auto dialog = std::make_unique<QDialog>();
    dialog->setWindowTitle(QStringLiteral("认证"));
    auto* column = new QVBoxLayout(dialog.get());
    column->addWidget(new QLabel(text, dialog.get()));
    QLineEdit* field = nullptr;
    if (password) {
      field = new QLineEdit(dialog.get());
      field->setEchoMode(QLineEdit::Password);
      column->addWidget(field);
    }
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    for (const QString& title : buttons) {
      auto* button = new QPushButton(title, dialog.get());
      button->setAutoDefault(false);
      row->addWidget(button);
      QDialog* owner = dialog.get();
      QObject::connect(button, &QPushButton::clicked, owner, [owner, field, title, n, &open] {
        std::printf("pressed=%s dialog=%d\n", title.toUtf8().constData(), n);
        if (field) std::printf("password=%s\n", field->text().toUtf8().constData());
        owner->hide();
        if (--open == 0) QTimer::singleShot(0, [] { QApplication::exit(0); });
      });
    }
    dialog->show();
    dialogs.push_back(std::move(dialog));
  }
  QTimer::singleShot(0, [] { std::printf("shown\n"); });
  return app.exec();
}
