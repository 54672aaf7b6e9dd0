// Generous bounds for waits on the page: a busy machine slows rendering, never what a test expects.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 15_000 });
