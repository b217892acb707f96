#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << "Quorvel Connect " << QStringLiteral(QUORVEL_VERSION) << '\n';
    return 0;
}
