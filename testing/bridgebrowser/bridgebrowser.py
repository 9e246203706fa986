#!/usr/bin/python3
# A small QtWebKit browser for the bridge's tests: one QWebView at the top
# left of the screen, driven by line commands on standard input, each
# answered by one line on standard output.
#
#   ready WINDOW              once, at start; WINDOW is the view's X window
#   load URL    -> loaded ok|failed
#   reload      -> loaded ok|failed
#   rect ID     -> rect X Y W H   the element's box on the screen (none: no element)
#   js EXPR     -> js TEXT        the expression's value as text
#   status      -> status TEXT    the last status line text a plugin set
#   grab FILE   -> grabbed        the view's pixels on the screen, as PNG
#   ping        -> pong           the main loop answers
#   agent TEXT  -> agent ok       the user agent text from now on
#   quit                          ends the program
#
# Plugins come from QTWEBKIT_PLUGIN_PATH, as in any QtWebKit program.
import sys

from PyQt5.QtCore import QPoint, QSocketNotifier, QUrl
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebPage, QWebView
from PyQt5.QtWidgets import QApplication


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Page(QWebPage):
    # The user agent text is the page's to say (NPN_UserAgent asks it).
    def __init__(self):
        super().__init__()
        self.agent = None

    def userAgentForUrl(self, url):
        return self.agent if self.agent is not None else super().userAgentForUrl(url)


class Browser:
    def __init__(self, width, height):
        self.view = QWebView()
        self.view.setPage(Page())
        settings = QWebSettings.globalSettings()
        settings.setAttribute(QWebSettings.PluginsEnabled, True)
        settings.setAttribute(QWebSettings.JavascriptEnabled, True)
        self.view.setGeometry(0, 0, width, height)
        self.view.move(0, 0)
        self.view.loadFinished.connect(self.loaded)
        self.waitingForLoad = False
        self.statusText = ""
        self.view.page().statusBarMessage.connect(self.status)
        self.view.show()
        self.notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
        self.notifier.activated.connect(self.command)

    def loaded(self, ok):
        if self.waitingForLoad:
            self.waitingForLoad = False
            say("loaded " + ("ok" if ok else "failed"))

    def status(self, text):
        self.statusText = text

    def evaluate(self, expression):
        return self.view.page().mainFrame().evaluateJavaScript(expression)

    def command(self):
        line = sys.stdin.readline()
        if not line:
            QApplication.quit()
            return
        word, _, rest = line.strip().partition(" ")
        if word == "load":
            self.waitingForLoad = True
            self.view.load(QUrl(rest))
        elif word == "reload":
            self.waitingForLoad = True
            self.view.reload()
        elif word == "rect":
            box = self.evaluate(
                "(function(){var e=document.getElementById('%s'); if(!e) return null;"
                "var r=e.getBoundingClientRect(); return [r.left,r.top,r.width,r.height];})()" % rest)
            if not box:
                say("rect none")
            else:
                at = self.view.mapToGlobal(QPoint(int(box[0]), int(box[1])))
                say("rect %d %d %d %d" % (at.x(), at.y(), int(box[2]), int(box[3])))
        elif word == "js":
            value = self.evaluate(rest)
            say("js " + str(value).replace("\n", " "))
        elif word == "status":
            say("status " + self.statusText.replace("\n", " "))
        elif word == "grab":
            screen = QApplication.primaryScreen()
            screen.grabWindow(int(self.view.winId())).save(rest, "PNG")
            say("grabbed")
        elif word == "ping":
            say("pong")
        elif word == "agent":
            self.view.page().agent = rest
            say("agent ok")

        elif word == "quit":
            QApplication.quit()
        else:
            say("unknown " + word)


def main():
    app = QApplication(sys.argv[:1])
    browser = Browser(800, 600)
    app.processEvents()
    say("ready %d" % int(browser.view.winId()))
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
