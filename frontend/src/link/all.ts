// Every module of the agent link that registers handlers, imported once by the page's link
// installer. Add one import line per module.
import "./paint";
import "./marks";
