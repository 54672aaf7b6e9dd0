import type { InputHTMLAttributes, Ref } from "react";

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  ref?: Ref<HTMLInputElement>;
}

export function TextInput({ type = "text", className, ...rest }: TextInputProps) {
  return <input {...rest} type={type} className={["text-input", className].filter(Boolean).join(" ")} />;
}
