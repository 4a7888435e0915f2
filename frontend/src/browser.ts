import { mountPlaceholder } from "./placeholder";

mountPlaceholder("AI Browser");
