// Placeholder start until the main window exists: holds a telephone and says where it listens.
#include <QApplication>
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return 0;
}
