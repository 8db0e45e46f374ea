#include "cpl_application.h"

#include <cstdio>

#include "look_defaults.h"
#include "main_content.h"
#include "mrak_look_and_feel.h"
#include "quit_signals.h"
#include "source/driver/usb/win/version.h"
#include "the_system.h"
#include "window_manager.h"
#include "window_state.h"

cpl::UserSettings* appProperties = nullptr;

namespace cpl {

juce::PropertiesFile::Options userSettingsOptions() {
    juce::PropertiesFile::Options options;
    options.applicationName = kProgramName;
    options.filenameSuffix = "settings";
    options.folderName = {};
    options.osxLibrarySubFolder = "Preferences";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 1000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::String instanceName() {
    const juce::String instance = juce::SystemStats::getEnvironmentVariable(kInstanceVariable, {});
    const bool plain = instance.length() <= kMaxInstanceNameLength &&
                       instance.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_");
    return plain ? instance : juce::String();
}

}  // namespace cpl

juce::JUCEApplicationBase* createApplication() {
    return new cplApplication();
}

cplApplication::cplApplication() = default;

cplApplication::~cplApplication() = default;

// JUCE names its single-instance lock (a file in /var/tmp, one for the whole
// machine) after the application, so an instance name of a test's own gives
// its panel a lock of its own, beside a panel a user has open.
const juce::String cplApplication::getApplicationName() {
    const juce::String name = juce::String(cpl::kProgramName) + " Control Panel";
    const juce::String instance = cpl::instanceName();
    return instance.isEmpty() ? name : name + " " + instance;
}

const juce::String cplApplication::getApplicationVersion() {
    return ::vexa::version::kText;
}

// A second start ends without initialising. On Windows it first hands its
// command line to the running instance; JUCE cannot do that on Linux, so there
// the second process just ends.
bool cplApplication::moreThanOneInstanceAllowed() {
    return false;
}

// Message thread. The order matters: the look defaults and the look-and-feel
// exist before the window's first component does.
void cplApplication::initialise(const juce::String&) {
    // Without a display JUCE makes windows it cannot show and the process
    // crashes at the first one: say what is missing and end instead.
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) {
        const auto display = juce::SystemStats::getEnvironmentVariable("DISPLAY", {});
        std::fprintf(stderr, "%s: no display to open (DISPLAY is \"%s\"); run it on a desktop or under Xvfb\n",
                     cpl::kProgramName, display.toRawUTF8());
        setApplicationReturnValue(1);
        juce::JUCEApplicationBase::quit();
        return;
    }

    // First, so a quit request during start-up waits for the message loop
    // instead of ending the process.
    quitSignals = std::make_unique<cpl::QuitSignals>([this] { systemRequestedQuit(); });

    logger.open();  // without a logger tracing stays off and start-up goes on
    cpl::trace::info(cpl::trace::kIdStartUp, cpl::trace::kProgramPackedVersion);

    appProperties = new cpl::UserSettings();
    appProperties->setStorageParameters(cpl::userSettingsOptions());  // the files open on first use

    lookDefaults = new LookDefaults();
    lookDefaults->setNames("cpl", "defs");
    cpl::writeBuiltinLookDefaults(lookDefaults->builtins());  // loads the file first

    juce::LookAndFeel::setDefaultLookAndFeel(MRAKLookAndFeel::getInstance());

    mainWindow = std::make_unique<MainWindow>(getApplicationName());

    const auto savedState = appProperties->getUserSettings()->getValue(cpl::kWindowPositionKey, {});

    auto title = lookDefaults->text("TitleString");
    if (title.isEmpty()) title = cpl::kDefaultTitle;
    mainWindow->setName(title);

    // The title bar always lands on a display: a position saved on a display
    // that has gone, or edited by hand, would leave the window out of reach.
    std::vector<juce::Rectangle<int>> userAreas;
    for (const auto& display : juce::Desktop::getInstance().getDisplays().displays) userAreas.push_back(display.userArea);
    mainWindow->restoreWindowStateFromString(
        cpl::restoredWindowState(savedState, mainWindow->getWidth(), mainWindow->getHeight(), userAreas));
}

// Message thread, after the message loop ended.
void cplApplication::shutdown() {
    if (isInitialising() || appProperties == nullptr) return;  // a second instance, or one that found no display
    quitSignals.reset();

    cpl::trace::info(cpl::trace::kIdShutDown);

    if (mainWindow != nullptr)
        appProperties->getUserSettings()->setValue(cpl::kWindowPositionKey, mainWindow->getWindowStateAsString());
    mainWindow.reset();

    lookDefaults->releaseBuiltins();
    appProperties->closeFiles();  // saves what is pending

    delete lookDefaults;
    lookDefaults = nullptr;
    delete appProperties;
    appProperties = nullptr;
}

// Never called on Linux (JUCE passes no request between instances there), and
// may come before the window exists or after it is gone.
void cplApplication::anotherInstanceStarted(const juce::String&) {
    if (mainWindow != nullptr) mainWindow->toFront(true);
}

// The only road that closes the logger: shut-down's own trace then finds it off.
void cplApplication::systemRequestedQuit() {
    cpl::trace::info(cpl::trace::kIdQuitRequested);
    logger.close();
    juce::JUCEApplicationBase::quit();
}

cplApplication::MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colours::white, juce::DocumentWindow::closeButton, true) {
    // With a window manager the title bar is the desktop's own; a bare X
    // server has none, so the window draws JUCE's.
    setUsingNativeTitleBar(cpl::windowManagerRunning());
    // The content creates the system and may show its start-up boxes before the window is visible.
    setContentOwned(new MainContentComponent(cpl::createLibrarySystem, std::make_shared<cpl::DesktopActions>()), true);
    setVisible(true);
}

cplApplication::MainWindow::~MainWindow() = default;

void cplApplication::MainWindow::closeButtonPressed() {
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
