// The bundle's shared object as the host loads it.
#include <gtest/gtest.h>

#include <QMenu>
#include <QPluginLoader>

#include "BytescopeTestSupport.h"
#include "ui/TarvellePlugin.h"

using namespace tarvelle;

TEST(PluginLoaderTest, PrincipalClassLoadsAndHangsItsMenuUnderThePluginsMenu) {
    test::PrivateSettings settings;
    QMenu plugins;
    // The plugins menu must be set before loading, because loadPlugin hangs its menu there.
    TarvellePlugin::setPluginsMenu(&plugins);

    QPluginLoader loader(QStringLiteral(BYTESCOPE_PLUGIN_PATH));
    QObject* object = loader.instance();
    ASSERT_NE(object, nullptr) << loader.errorString().toStdString();
    auto* plugin = qobject_cast<TarvellePluginInterface*>(object);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->name(), "Stream Monitor");
    EXPECT_EQ(plugin->version(), "1.0.0");
    // Unloading fails before the plugin is loaded; loading then succeeds.
    EXPECT_FALSE(plugin->unloadPlugin());
    EXPECT_TRUE(plugin->loadPlugin());

    // One top-level entry with a submenu that holds only Preferences.
    ASSERT_EQ(plugins.actions().size(), 1);
    QAction* main = plugins.actions().first();
    EXPECT_EQ(main->text(), "Stream Monitor");
    EXPECT_TRUE(main->isEnabled());
    ASSERT_NE(main->menu(), nullptr);
    ASSERT_EQ(main->menu()->actions().size(), 1);
    EXPECT_EQ(main->menu()->actions().first()->text(), "Preferences...");
    // Cleared because the local menu is destroyed when the test ends.
    TarvellePlugin::setPluginsMenu(nullptr);
}
