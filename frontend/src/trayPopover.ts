import { mountPlaceholder } from "./placeholder";

mountPlaceholder("Corvane");
