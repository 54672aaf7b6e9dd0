// Font faces by subset and weight; each face is limited to its subset's unicode
// range, so the web view loads only the files a text needs.
import "@fontsource/fira-sans/400.css";
import "@fontsource/fira-sans/500.css";
import "@fontsource/fira-sans-condensed/600.css";
import "@fontsource/fira-sans-condensed/700.css";
import "@fontsource/jetbrains-mono/400.css";
