// Draws the tray's brand glyph (the running host's) as the app's icon: one PNG per size, at
// FOLDER/NxN/apps/vx-host-menu.png, as the icon theme lays them out.
//   vx-render-icon FOLDER SIZE...

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QGuiApplication>
#include <QImage>

#include "apps/vx-host-menu/BrandGlyph.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "uso: vx-render-icon PASTA TAMANHO..." << std::endl;
        return 2;
    }
    QGuiApplication app(argc, argv);
    const std::filesystem::path folder = argv[1];
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 8 || size > 1024) {
            std::cerr << "vx-render-icon: tamanho inválido: " << argv[i] << std::endl;
            return 2;
        }
        const std::string side = std::to_string(size);
        const std::filesystem::path dir = folder / (side + "x" + side) / "apps";
        std::filesystem::create_directories(dir);
        const QImage image = vx::BrandGlyph::image(vx::HostMenuModel::BrandState::running, size);
        const std::string file = (dir / "vx-host-menu.png").string();
        if (!image.save(QString::fromStdString(file), "PNG")) {
            std::cerr << "vx-render-icon: não consegui gravar " << file << std::endl;
            return 1;
        }
    }
    return 0;
}
