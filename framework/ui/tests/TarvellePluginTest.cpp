/*
 * Checks two parts of the plug-in base: the shared plug-ins menu, which reports the last menu set
 * and falls back to null once that menu is destroyed, and a built plug-in loaded through
 * QPluginLoader, whose base methods report its metadata but load and unload nothing.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QPluginLoader>
#include <memory>

#include "ui/TarvellePlugin.h"

using tarvelle::TarvellePlugin;

TEST(TarvellePluginTest, PluginsMenuIsTheLastOneSetAndNoneBefore) {
    // Null because no menu has been set in this process yet.
    EXPECT_EQ(TarvellePlugin::pluginsMenu(), nullptr);
    auto first = std::make_unique<QMenu>();
    auto second = std::make_unique<QMenu>();
    TarvellePlugin::setPluginsMenu(first.get());
    EXPECT_EQ(TarvellePlugin::pluginsMenu(), first.get());
    TarvellePlugin::setPluginsMenu(second.get());
    EXPECT_EQ(TarvellePlugin::pluginsMenu(), second.get());
    // The menu bar that owned it went away: no dangling menu for plug-ins.
    second.reset();
    EXPECT_EQ(TarvellePlugin::pluginsMenu(), nullptr);
}

TEST(TarvellePluginTest, BundleObjectLoadsAsPluginAndBaseLoadsNothing) {
    QPluginLoader loader(QStringLiteral(BARE_PLUGIN_PATH));
    QObject* root = loader.instance();
    ASSERT_NE(root, nullptr) << loader.errorString().toStdString();
    auto* plugin = qobject_cast<TarvellePlugin*>(root);
    ASSERT_NE(plugin, nullptr);
    EXPECT_NE(qobject_cast<tarvelle::TarvellePluginInterface*>(root), nullptr);
    EXPECT_EQ(plugin->name(), "Bare");
    EXPECT_EQ(plugin->version(), "1.0.0");
    EXPECT_FALSE(plugin->isLoaded());
    // The base load and unload both return false and leave the flag as it was; only setIsLoaded
    // changes it.
    EXPECT_FALSE(plugin->loadPlugin());
    EXPECT_FALSE(plugin->unloadPlugin());
    EXPECT_FALSE(plugin->isLoaded());
    plugin->setIsLoaded(true);
    EXPECT_TRUE(plugin->isLoaded());
    loader.unload();
}
