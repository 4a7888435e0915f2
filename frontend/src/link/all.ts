// Every module of the agent link that registers handlers, imported once by the page's link
// installer. Add one import line per module.
import "./commands";
import "./search";
import "./viewState";
import "./terminal";
import "./questions";
import "./capture";
import "./inspect";
import "./statePush";
import "./video";
import "./pdfCalls";
import "./audioCalls";
import "./paint";
import "./marks";
