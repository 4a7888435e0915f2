import { mountPlaceholder } from "./placeholder";

mountPlaceholder("Recording");
