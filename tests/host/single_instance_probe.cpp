#include "single_instance.h"

#include <QCoreApplication>
#include <QTextStream>

// A launch of the program as far as one copy per user goes:
//   single_instance_probe <app-id> <runtime-dir>
// Prints "primary", "secondary" or "unavailable". A primary copy stays running, printing
// "raise" for every later launch that asks it to show its window, until it is killed.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) return 64;
    quorvel::SingleInstance instance(args[1], args[2]);
    QTextStream out(stdout);
    QObject::connect(&instance, &quorvel::SingleInstance::raiseRequested,
                     [&] { out << "raise" << Qt::endl; });
    switch (instance.claim()) {
    case quorvel::SingleInstance::Claim::primary:
        out << "primary" << Qt::endl;
        return app.exec();
    case quorvel::SingleInstance::Claim::secondary:
        out << "secondary" << Qt::endl;
        return 0;
    case quorvel::SingleInstance::Claim::unavailable:
        out << "unavailable" << Qt::endl;
        return 0;
    }
    return 1;
}
