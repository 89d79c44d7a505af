// A small program of its own that drags files, as a file manager would: its window sits at
// the top left of the screen, and a press of the left button in it starts a drag of the files
// named on its command line. Used under Xvfb with the pointer moved by XTest (xdotool).
#include <cstdio>

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

class DragSource : public QWidget {
  public:
    explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
        setWindowTitle("drag source");
        setGeometry(0, 0, 120, 120);
    }

  protected:
    // Drawn on the screen: a press in it now starts a drag. Said once, for the test to wait on.
    void paintEvent(QPaintEvent*) override {
        if (!said_ready_) {
            said_ready_ = true;
            std::printf("ready\n");
            std::fflush(stdout);
        }
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton)
            return;
        auto* drag = new QDrag(this);
        auto* dragged = new QMimeData;
        dragged->setUrls(urls_);
        drag->setMimeData(dragged);
        drag->exec(Qt::CopyAction);
        // The drop's target asks for the data after the drag has returned here, as from a
        // file manager that keeps running.
        QTimer::singleShot(3000, qApp, &QApplication::quit);
    }

  private:
    QList<QUrl> urls_;
    bool said_ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i)
        urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i]));
    DragSource source(urls);
    source.show();
    return application.exec();
}
