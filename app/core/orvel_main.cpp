// Entry of the main program.
#include <QApplication>

#include "core/orvel_app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  orvel::ORVELApp w;
  w.resize(700, 714);
  w.show();
  return app.exec();
}
