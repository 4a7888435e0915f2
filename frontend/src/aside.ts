import { mountPlaceholder } from "./placeholder";

mountPlaceholder("Aside");
