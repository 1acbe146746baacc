// "Configurar o Suvo Host" over the model: one row per requirement with its state, and the start
// of the host once nothing is missing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "apps/vx-host-menu/MenuWindows.h"
#include "menu/MenuTestSupport.h"
#include "menuapp/QtTestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> statusNames(QWidget* window) {
    std::vector<std::string> out;
    for (auto* l : window->findChildren<QLabel*>())
        if (!l->accessibleName().isEmpty()) out.push_back(l->accessibleName().toStdString());
    return out;
}

bool showsText(QWidget* window, const QString& text) {
    for (auto* l : window->findChildren<QLabel*>())
        if (l->isVisibleTo(window) && l->text().contains(text)) return true;
    return false;
}

QPushButton* startButton(QWidget* window) {
    for (auto* b : window->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Iniciar o host")) return b;
    return nullptr;
}

TEST(OnboardingWindowTest, EachRequirementShowsItsStateAndTheStartComesWhenNothingIsMissing) {
    test::application();
    test::MenuLab lab;
    test::TempDir bin;
    lab.access = false;
    auto e = lab.environment();
    e.hostBinary = test::scriptDaemon(bin.path(), test::idleDaemon);
    e.supervisorClock = lab.executor->clock();
    auto model = test::startedModel(lab, e);
    MenuWindows windows(model);
    model->setOnChange([&] { windows.sync(); });
    windows.showOnboarding();
    QWidget* w = windows.ownOnboarding();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->windowTitle().toStdString(), "Configurar o Suvo Host");
    EXPECT_EQ(w->width(), 460);
    EXPECT_EQ(statusNames(w), (std::vector<std::string>{"Concedida", "Falta"}));
    EXPECT_FALSE(showsText(w, QStringLiteral("Tudo certo")));
    EXPECT_TRUE(showsText(w, QString::fromStdString(HostPermission::accessibility().title)));
    EXPECT_FALSE(showsText(w, QStringLiteral("Abrir Ajustes")));
    // What Linux asks for, not another system's prompts and panes.
    for (const char* word : {"macOS", "Mac", "iPhone", "Rede Local", "Input Monitoring",
                             "barra de menus", "Gravação de Tela", "Acessibilidade"})
        EXPECT_FALSE(showsText(w, QString::fromUtf8(word))) << word;
    // Each row is named for what it checks here, as `vx-host-proto status` names it.
    EXPECT_TRUE(showsText(w, QStringLiteral("Leitura do display X")));
    EXPECT_TRUE(showsText(w, QStringLiteral("XTEST para mouse e teclado")));
    EXPECT_TRUE(showsText(w, QStringLiteral("bandeja")));

    lab.access = true;
    ASSERT_TRUE(test::pollOnce(lab, *model));
    EXPECT_EQ(statusNames(w), (std::vector<std::string>{"Concedida", "Concedida"}));
    EXPECT_TRUE(showsText(w, QStringLiteral("Tudo certo")));
    ASSERT_TRUE(startButton(w));
    EXPECT_TRUE(startButton(w)->isVisibleTo(w));
    EXPECT_TRUE(startButton(w)->isDefault());

    w->show();
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_TRUE(model->running());
    ASSERT_TRUE(test::waitForLine(lab, *model, "pronto"));
    EXPECT_TRUE(showsText(w, QStringLiteral("Tudo certo")));
    EXPECT_FALSE(startButton(w)->isVisibleTo(w));
    // Nothing left to do: the page offers the way out, and Return takes it.
    QPushButton* done = nullptr;
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Fechar")) done = b;
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->isVisibleTo(w));
    EXPECT_TRUE(done->isDefault());
    QTest::keyClick(w, Qt::Key_Return);
    EXPECT_FALSE(w->isVisible());

    // Closing hides it; showing it again brings back the same window.
    w->close();
    EXPECT_FALSE(w->isVisible());
    windows.showOnboarding();
    EXPECT_EQ(windows.ownOnboarding(), w);
    EXPECT_TRUE(w->isVisible());

    model->setOnChange(nullptr);
    model->quit();
    lab.executor->advance(500ms);
    ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
}

// No daemon beside the app (a build tree, a broken install): the page says so in the panel's
// words, and neither "Tudo certo" nor a start that would do nothing.
TEST(OnboardingWindowTest, WithoutTheDaemonThePageSaysSoAndOffersNoStart) {
    test::application();
    test::MenuLab lab;
    auto model = test::startedModel(lab, lab.environment());
    ASSERT_TRUE(model->hostMissing().has_value());
    MenuWindows windows(model);
    model->setOnChange([&] { windows.sync(); });
    windows.showOnboarding();
    QWidget* w = windows.ownOnboarding();
    ASSERT_TRUE(w);
    EXPECT_EQ(statusNames(w), (std::vector<std::string>{"Concedida", "Concedida"}));
    EXPECT_TRUE(showsText(w, QString::fromStdString(*model->hostMissing())));
    EXPECT_FALSE(showsText(w, QStringLiteral("Tudo certo")));
    ASSERT_TRUE(startButton(w));
    EXPECT_FALSE(startButton(w)->isVisibleTo(w));

    model->setOnChange(nullptr);
    model->quit();
    lab.executor->advance(500ms);
    ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
}

} // namespace
} // namespace vx
